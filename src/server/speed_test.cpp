/*
 * Runs one short timed generation in the background after a model load and stores the tokens per
 * second in the model's profile. Schedule starts at most one worker thread at a time. Its state
 * (running_, stopping_) is guarded by mu_ and shared through changed_ between callers, the worker
 * and the destructor. schedulePostLoadSpeed applies the environment switch and the provider check;
 * runPostLoadSpeed does the measurement while holding the router's loadMu. The destructor sets
 * stopping_, so a worker still in its settle pause skips the test, and then joins it.
 */
#include "server/speed_test.h"

#include <chrono>

#include "config/model_settings.h"
#include "engine/provider.h"
#include "server/router.h"
#include "util/cancel.h"
#include "util/env.h"
#include "util/log.h"
#include "util/strings.h"

namespace zelto::server {
namespace {

constexpr auto kSettleTime = std::chrono::milliseconds(300);
constexpr auto kTestDeadline = std::chrono::seconds(90);
constexpr int kTestTokens = 64;
constexpr const char* kTestPrompt = "Count from 1 to 40.";

}  // namespace

bool measureSpeedAfterLoadEnabled() {
  // An unset or empty variable gives "", which is not in the off list, so the test is on by
  // default.
  std::string v = ToLower(env::GetTrimmed("ZELTO_MEASURE_SPEED"));
  return v != "0" && v != "false" && v != "no";
}

PostLoadSpeedTest::~PostLoadSpeedTest() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  changed_.notify_all();
  // The thread is moved out and the lock released before joining, because the worker must take mu_
  // to clear running_; joining while holding mu_ would deadlock.
  std::thread worker = std::move(worker_);
  lock.unlock();
  if (worker.joinable()) worker.join();
}

bool PostLoadSpeedTest::Schedule(std::function<void()> test) {
  std::lock_guard lock(mu_);
  // A request made while a test is pending or running is dropped, not queued.
  if (running_ || stopping_) return false;
  running_ = true;
  // A finished test's thread is only returning; joining it is quick.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, test = std::move(test)] {
    bool run;
    {
      // Let the load's own bookkeeping finish first.
      std::unique_lock lock(mu_);
      // The predicate makes wait_for return true only when stopping_ was set during the pause, so
      // run is false only then; a plain timeout lets the test run.
      run = !changed_.wait_for(lock, kSettleTime, [this] { return stopping_; });
    }
    if (run) test();
    std::lock_guard lock(mu_);
    // Cleared under mu_ and announced, so WaitIdle wakes and a later Schedule can start a new
    // test.
    running_ = false;
    changed_.notify_all();
  });
  return true;
}

void PostLoadSpeedTest::WaitIdle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !running_; });
}

void schedulePostLoadSpeed(router& r, const std::string& resolvedPath) {
  if (!measureSpeedAfterLoadEnabled() || !r.provider) return;
  // The lambda captures r by reference, so the router must outlive the worker; resolvedPath is
  // captured by value.
  r.speedTest.Schedule([&r, resolvedPath] { runPostLoadSpeed(r, resolvedPath); });
}

void runPostLoadSpeed(router& r, const std::string& resolvedPath) {
  // A provider that is not a GenProvider cannot run the prediction, and the test ends silently.
  auto* generator = dynamic_cast<engine::GenProvider*>(r.provider.get());
  if (!generator) return;
  const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
  CancelToken cancel;
  // The probe reports cancellation once 90 seconds have passed, which bounds how long the
  // prediction can run.
  cancel.SetProbe([deadline] { return std::chrono::steady_clock::now() >= deadline; });

  std::lock_guard load(r.loadMu);
  Result<bool> same = engine::SameModelFile(r.provider.get(), resolvedPath);
  if (!same.ok() || !*same) return;  // another model came in between

  const auto start = std::chrono::steady_clock::now();
  engine::Prediction prediction = generator->PredictWithLimit(cancel, kTestPrompt, kTestTokens);
  if (!prediction.status.ok()) {
    Logf("zelto: post-load speed test failed: {}", prediction.status.error().message());
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds <= 0) return;
  // The tokens the model actually wrote: a reply that ends early must not count as
  // the whole budget.
  // Tokenizing adds the model's start token, if it has one: the empty text tells.
  Result<std::vector<int32_t>> tokens = r.provider->Tokenize(prediction.text);
  Result<std::vector<int32_t>> overhead = r.provider->Tokenize("");
  // Example: a reply that tokenizes to 70 tokens, with 1 token for the empty text, gives 69
  // generated tokens. A reply no longer than that overhead is discarded.
  if (!tokens.ok() || !overhead.ok() || tokens->size() <= overhead->size()) return;
  const size_t generated = tokens->size() - overhead->size();
  // Example: 69 tokens in 2.3 seconds gives 30 tokens/s.
  const double tps = static_cast<double>(generated) / seconds;

  std::string gpu = env::GetTrimmed("ZELTO_GPU_NAME");
  if (gpu.empty()) gpu = "this PC";
  Status saved = config::TouchProfileSpeed(resolvedPath, tps, gpu);
  // A failed save is only logged; the measured figure is still logged on the next line.
  if (!saved.ok()) Logf("zelto: save speed profile: {}", saved.error().message());
  Logf("zelto: measured about {:.1f} tokens/s after load for {}", tps, engine::DisplayModelPath(resolvedPath));
}

}  // namespace zelto::server
