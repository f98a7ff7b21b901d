// Termination signals (SIGINT, SIGTERM) delivered as events to a waiting thread,
// never to an asynchronous handler.
//
// BlockTerminationSignals must run on the main thread before any other thread
// starts, so every thread inherits the mask and only the watcher receives them.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace zelto::app {

void BlockTerminationSignals();

// "interrupt" for SIGINT, "terminated" for SIGTERM.
std::string SignalName(int signo);

// Calls `on_signal` (on its own thread) for the first termination signal; later
// signals are absorbed. Stops and joins on destruction.
class TerminationWatcher {
 public:
  explicit TerminationWatcher(std::function<void(int)> on_signal);
  ~TerminationWatcher();
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zelto::app
