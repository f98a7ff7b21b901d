#include "bridge/log_shim.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace zelto::bridge {

namespace {
std::mutex gObserverMu;
std::function<void(std::string_view)> gObserver;
}  // namespace

void SetLogObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(gObserverMu);
  gObserver = std::move(observer);
}

void LogLine(std::string_view line) {
  {
    std::lock_guard lock(gObserverMu);
    if (gObserver) gObserver(line);
  }
  // Until the process log module is wired in, lines go to standard error with the
  // process log's date prefix.
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%s%.*s\n", stamp, static_cast<int>(line.size()), line.data());
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zelto::bridge
