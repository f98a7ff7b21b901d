/*
 * Serialises all log output through one mutex in a lazily built LogState that holds an optional
 * file descriptor. LogLine and LogStderrOnly stamp and terminate the message before taking the
 * lock, then write whole lines through a retrying loop. LogRaw writes text untouched. OpenLogFile
 * opens the file before locking and swaps descriptors under the lock, so a writer never uses a
 * closed one.
 */
#include "util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace zelto {

namespace {

struct LogState {
  std::mutex mu;
  int file_fd = -1;
};

LogState& State() {
  static LogState state;
  return state;
}

// write may accept only part of the buffer, so the loop resends the rest and retries on EINTR. It
// gives up silently on any other error.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Compose(std::string_view message) {
  std::string line = LogPrefixNow();
  line.append(message);
  // A message already ending in '\n' is not given a second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

std::string LogPrefixNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm, so concurrent callers share no static buffer.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = Compose(message);
  LogState& s = State();
  std::lock_guard lock(s.mu);
  WriteAll(STDERR_FILENO, line);
  if (s.file_fd >= 0) WriteAll(s.file_fd, line);
}

void LogStderrOnly(std::string_view message) {
  std::string line = Compose(message);
  LogState& s = State();
  std::lock_guard lock(s.mu);
  WriteAll(STDERR_FILENO, line);
}

void LogRaw(std::string_view text) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  WriteAll(STDERR_FILENO, text);
  if (s.file_fd >= 0) WriteAll(s.file_fd, text);
}

Status OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  LogState& s = State();
  std::lock_guard lock(s.mu);
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = fd;
  return Status::Ok();
}

void CloseLogFile() {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = -1;
}

}  // namespace zelto
