/*
 * Runs at most one model-load job at a time on a worker thread and records its outcome under mu_.
 * startLoad marks a load running and numbers it through started_; the worker's finish stores the
 * outcome, clears the running state, sets finished_ and wakes every Wait. Those numbers let Wait
 * return once the load it saw has ended.
 */
#include "server/load_coordinator.h"

#include "engine/provider.h"
#include "util/strings.h"

namespace zelto::server {

// Moves the thread out under the lock but joins it outside, because a job still running must take
// mu_ in finish.
loadCoordinator::~loadCoordinator() {
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

Status loadCoordinator::startLoad(const std::string& path, Job job) {
  Result<std::string> resolved = engine::ResolveModelPath(path);
  if (!resolved) return resolved.error();

  std::lock_guard lock(mu_);
  if (loading_) return EqualFold(path_, *resolved) ? errAlreadyLoading : errLoadBusy;
  loading_ = true;
  path_ = *resolved;
  lastErr_ = Status::Ok();
  lastFailure_.reset();
  uint64_t seq = ++started_;
  // The previous worker has published its outcome already and is only returning, so
  // joining it here under the lock is quick and cannot deadlock.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, seq, resolved = *resolved, job = std::move(job)] {
    finish(seq, job(resolved));
  });
  return Status::Ok();
}

void loadCoordinator::finish(uint64_t seq, const Status& outcome) {
  std::lock_guard lock(mu_);
  lastErr_ = outcome;
  // A cancelled load leaves lastFailure_ empty, as startLoad reset it.
  if (!outcome.ok() && !outcome.error().Is(engine::ErrModelLoadCancelled)) {
    lastFailure_ = outcome.error();
  }
  loading_ = false;
  path_.clear();
  finished_ = seq;
  ended_.notify_all();
}

bool loadCoordinator::Loading() {
  std::lock_guard lock(mu_);
  return loading_;
}

Status loadCoordinator::Wait() {
  std::unique_lock lock(mu_);
  if (!loading_) return Status::Ok();
  uint64_t seq = started_;
  // Waits on the captured number, e.g. load 3 ends when finished_ reaches 3.
  ended_.wait(lock, [&] { return finished_ >= seq; });
  return lastErr_;
}

std::optional<Error> loadCoordinator::LastLoadFailure() {
  std::lock_guard lock(mu_);
  if (loading_) return std::nullopt;
  return lastFailure_;
}

}  // namespace zelto::server
