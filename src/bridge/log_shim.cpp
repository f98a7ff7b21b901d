/*
 * Sends each LogLine line to an optional observer under a mutex, then to the process log; library
 * lines only gain a newline and are written raw.
 */
#include "bridge/log_shim.h"

#include <mutex>

#include "util/log.h"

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
    // The observer runs with the mutex held, so it must not log or replace the observer itself.
    if (gObserver) gObserver(line);
  }
  zelto::LogLine(line);
}

void LibraryLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  zelto::LogRaw(text);
}

}  // namespace zelto::bridge
