// Cancellation shared between a request and the work it started. Cheap to copy; all
// copies see the same flag. A probe (for example "has the client hung up?") can be
// attached so that polling Cancelled() also notices a departed client.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace zelto {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  void Cancel() const { state_->cancelled.store(true, std::memory_order_relaxed); }

  bool Cancelled() const {
    if (state_->cancelled.load(std::memory_order_relaxed)) return true;
    if (state_->probe && state_->probe()) {
      Cancel();
      return true;
    }
    return false;
  }

  // Installs the probe before the token is shared with other threads.
  void SetProbe(std::function<bool()> probe) const { state_->probe = std::move(probe); }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::function<bool()> probe;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zelto
