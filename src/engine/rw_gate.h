// A reader/writer lock whose shared hold may be released by another thread than
// the one that took it: a generation is accepted (shared hold taken) on the
// caller's thread and ends (hold released) on its own task thread, which a
// std::shared_mutex does not allow. Waiting writers hold back new readers, so a
// load is not starved by a stream of requests.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zelto::engine {

class RwGate {
 public:
  void lock_shared() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return !writer_ && waitingWriters_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }
  void lock() {
    std::unique_lock l(mu_);
    ++waitingWriters_;
    cv_.wait(l, [this] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace zelto::engine
