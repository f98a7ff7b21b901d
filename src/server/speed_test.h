// The post-load speed test: after a background load, one short generation measures
// how fast the model runs on this PC, and the figure lands in the model's profile
// (the model list shows it before the user has chatted).
//
// One test runs at a time in the process; a test requested while one runs is
// dropped. The test holds the router's loadMu for its prediction and gives up when
// another model has been loaded in between.
//
// Thread-safety: Schedule may be called from any thread. The object owns the test's
// thread and joins it on destruction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zelto::server {

struct router;

// ZELTO_MEASURE_SPEED: off for "0", "false", "no" (any case); on otherwise.
bool measureSpeedAfterLoadEnabled();

class PostLoadSpeedTest {
 public:
  PostLoadSpeedTest() = default;
  ~PostLoadSpeedTest();
  PostLoadSpeedTest(const PostLoadSpeedTest&) = delete;
  PostLoadSpeedTest& operator=(const PostLoadSpeedTest&) = delete;

  // Runs `test` on the owned thread after a short pause, unless a test runs already.
  // Returns whether it was started.
  bool Schedule(std::function<void()> test);
  // Blocks until no test runs (tests).
  void WaitIdle();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// Starts runPostLoadSpeed(resolved) in the background when enabled and the router has
// a provider.
void schedulePostLoadSpeed(router& r, const std::string& resolvedPath);

// The test itself (runs on the caller's thread).
void runPostLoadSpeed(router& r, const std::string& resolvedPath);

}  // namespace zelto::server
