// The single background model load.
//
// Loading a GGUF model takes seconds to minutes, so the model-load endpoint and
// start-up hand the work to the coordinator and return at once; the interface follows
// the load through the engine status and live record. One background load runs at a
// time; a second request is refused, never queued. The outcome of the last load stays
// available (LastLoadFailure) until the next load starts.
//
// The coordinator knows nothing of how a model is loaded: startLoad takes the load as
// a job. Chat requests that name another model swap on their own worker instead
// (hot_swap.h); the provider's load lock orders the two.
//
// Thread-safety: every method may be called from any thread. The coordinator owns its
// worker thread and joins it on destruction, so a job may use anything that outlives
// the coordinator.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/error.h"

namespace zelto::server {

inline const Error errAlreadyLoading = Error::Sentinel("already loading this model");
inline const Error errLoadBusy = Error::Sentinel("wait, or press Stop loading");

class loadCoordinator {
 public:
  // Runs on the coordinator's worker with the resolved model path; returns the load's
  // outcome.
  using Job = std::function<Status(const std::string& resolved)>;

  loadCoordinator() = default;
  ~loadCoordinator();
  loadCoordinator(const loadCoordinator&) = delete;
  loadCoordinator& operator=(const loadCoordinator&) = delete;

  // Resolves `path` (its error is returned unchanged, nothing changes) and starts `job`
  // in the background, clearing the last outcome. Refuses with errAlreadyLoading when
  // the running load has the same resolved path (letter case ignored), errLoadBusy
  // otherwise.
  Status startLoad(const std::string& path, Job job);

  bool Loading();
  // Blocks until the running load has ended and returns its outcome; ok at once when
  // nothing runs.
  Status Wait();
  // The last failed load's error while no load runs; a cancelled load is no failure.
  std::optional<Error> LastLoadFailure();

 private:
  void finish(uint64_t seq, const Status& outcome);

  std::mutex mu_;
  std::condition_variable ended_;
  bool loading_ = false;
  std::string path_;            // resolved path of the running load
  uint64_t started_ = 0;        // loads started so far
  uint64_t finished_ = 0;       // loads ended so far
  Status lastErr_;              // outcome of the last finished load
  std::optional<Error> lastFailure_;
  std::thread worker_;          // the running or last load
};

}  // namespace zelto::server
