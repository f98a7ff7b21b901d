/*
 * Writes a file by way of a temporary sibling that is flushed, closed and renamed over the target.
 * TempFile owns the descriptor and the temporary name. Its destructor closes the descriptor and
 * unlinks the file unless Commit was called after the rename, so every early error return removes
 * the partial file.
 */
#include "util/atomic_write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zelto {
namespace {

// Reads errno when called, so it must come directly after the failing system call.
Error sysError(const std::string& what, const std::filesystem::path& p) {
  return Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(errno)));
}

// Owns the temporary file until it has been renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool Create() {
    // mkostemp rewrites the XXXXXX in path_ in place, so path() afterwards returns the real name.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool Close() {
    int fd = fd_;
    // fd_ is reset before closing, so the destructor never closes the descriptor a second time,
    // even when close fails.
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void Commit() { committed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  // The same folder keeps the rename on one filesystem, and the leading dot hides the temporary
  // file from plain listings.
  TempFile tmp((dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string());
  if (!tmp.Create()) return sysError("create temporary file for", path);

  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(tmp.fd(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      // An interrupted write is retried, and a short write advances `off` and continues.
      if (errno == EINTR) continue;
      return sysError("write", tmp.path());
    }
    off += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600; fchmod then sets `mode` exactly, without the umask.
  if (::fchmod(tmp.fd(), mode) != 0) return sysError("chmod", tmp.path());
  if (::fsync(tmp.fd()) != 0) return sysError("sync", tmp.path());
  if (!tmp.Close()) return sysError("close", tmp.path());
  // Commit comes only after a successful rename, so a failed rename still unlinks the temporary
  // file.
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) return sysError("rename onto", path);
  tmp.Commit();

  // Make the rename itself durable; a failure here leaves valid content either way.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::Ok();
}

}  // namespace zelto
