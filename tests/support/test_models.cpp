#include "support/test_models.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace zelto::testing {
namespace {

namespace fs = std::filesystem;

// Modification time in nanoseconds, or -1 when the file is missing.
int64_t ModifiedNs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// Runs the generator without a shell; its report goes to /dev/null, errors stay on stderr.
int RunGenerator(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(ZELTO_TEST_GGUF_GEN));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds an exclusive lock on `path` (created if needed) while alive, so that test
// processes started together generate each model once instead of all at the same time.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd());
}

bool UpToDate(const std::string& path) {
  const int64_t model_time = ModifiedNs(path);
  return model_time >= 0 && model_time >= ModifiedNs(ZELTO_TEST_GGUF_GEN);
}

// Returns `name`.gguf in the cache, generating it with `args` (plus --out) when it is
// missing or older than the generator. Written under a temporary name and renamed, so a
// reader never sees half a file.
std::string Cached(const std::string& name, const std::vector<std::string>& args) {
  static std::mutex mu;  // one generation at a time within this process
  std::lock_guard<std::mutex> lock(mu);
  const std::string dir = TestModelDir();
  const std::string path = dir + "/" + name + ".gguf";
  if (UpToDate(path)) return path;

  std::error_code ec;
  fs::create_directories(dir, ec);
  FileLock file_lock(dir + "/" + name + ".lock");
  if (UpToDate(path)) return path;  // another process made it while we waited
  const std::string tmp = path + ".tmp-" + UniqueSuffix();
  std::vector<std::string> full = args;
  full.push_back("--out");
  full.push_back(tmp);
  const int rc = RunGenerator(full);
  if (rc != 0) {
    fs::remove(tmp, ec);
    throw std::runtime_error("gguf-gen failed (exit " + std::to_string(rc) + ") for test model " + name);
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot place test model " + path + ": " + ec.message());
  }
  return path;
}

std::string Vocab(const std::string& name) {
  return std::string(ZELTO_TEST_VOCAB_DIR) + "/ggml-vocab-" + name + ".gguf";
}

std::string VocabFor(const std::string& variant) {
  return variant == "gemma4" ? Vocab("gemma-4") : Vocab("qwen2");
}

}  // namespace

std::string TestModelDir() {
  return (fs::path(ZELTO_TEST_BIN_DIR).parent_path() / "test-models").string();
}

std::string TestModel(const std::string& variant) {
  if (variant == "realistic") {
    return Cached("realistic-0.05B-f16",
                  {"--variant", "realistic", "--vocab", Vocab("qwen2"), "--params", "0.05B",
                   "--type", "f16", "--seed", "42"});
  }
  if (variant == "ok-large") {
    return Cached(variant, {"--variant", "ok", "--vocab", Vocab("qwen2"), "--hidden", "128"});
  }
  return Cached(variant, {"--variant", variant, "--vocab", VocabFor(variant)});
}

std::string TestModelWithBlocks(const std::string& variant, int blocks) {
  return Cached(variant + "-" + std::to_string(blocks) + "blocks",
                {"--variant", variant, "--vocab", VocabFor(variant), "--blocks", std::to_string(blocks)});
}

std::string TestScriptModel(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a names the cached file
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char name[32];
  snprintf(name, sizeof name, "script-%016llx", static_cast<unsigned long long>(hash));
  return Cached(name, {"--variant", "script", "--vocab", Vocab("qwen2"), "--text", text});
}

}  // namespace zelto::testing
