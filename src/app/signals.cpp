#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace zelto::app {

namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writes to a departed client must fail with an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(signo);
  }
}

TerminationWatcher::TerminationWatcher(std::function<void(int)> on_signal) {
  thread_ = std::thread([this, on_signal = std::move(on_signal)] {
    sigset_t set = TerminationSet();
    bool delivered = false;
    while (!stop_.load()) {
      timespec wait{0, 200 * 1000 * 1000};
      int signo = sigtimedwait(&set, nullptr, &wait);
      if (signo < 0) continue;  // timeout or EINTR: look at stop_ again
      if (!delivered) {
        delivered = true;
        on_signal(signo);
      }
    }
  });
}

TerminationWatcher::~TerminationWatcher() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace zelto::app
