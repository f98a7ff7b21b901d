// Load progress: the stage, percentage, bytes, rate and estimated time left of a model
// load, the load-cancel flag, and the warm-up that reads recently loaded model files
// into the operating system's file cache.
//
// A load shows in two places. The live record's load half (live_activity.h) spans one
// LoadModel call with all its attempts: BeginModelLoad .. EndModelLoad. The byte tracker
// spans one attempt: BeginTrackedLoad .. EndTrackedLoad; bytes come from the library's
// progress callback when ZELTO_LOAD_PROGRESS_CB switches it on, and otherwise from a
// monitor task that polls the process's read counter (/proc/self/io) every 450 ms.
//
// Locking: the byte tracker's mutex is always taken before the live record's lock,
// never the other way round. The cancel flag is a lone atomic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>
#include <nlohmann/json.hpp>

#include "engine/live_activity.h"
#include "util/error.h"

namespace zelto::engine {

// The `loading` member of the engine status.
struct LoadingStatus {
  bool Active = false;
  std::string Path;     // display form; left out when empty
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  std::string Started;  // RFC 3339, UTC; left out when empty
  double ETAsec = 0;    // left out when 0
};
void to_json(nlohmann::ordered_json& j, const LoadingStatus& v);
void to_json(nlohmann::json& j, const LoadingStatus& v);

// ---- the live record's load half, on the process-wide record

void BeginModelLoad();
void EndModelLoad();
void SetLoadStage(std::string_view stage);
void SetLoadProgress(double pct);
void SetLoadBytes(int64_t done, int64_t total);
void SetLoadETA(double seconds);
void ClearLoadBytes();
void SetLoadLayerSummary(std::string_view summary);
// Counts the live-snapshot requests seen during a load.
void TickLoadSeconds();

// ---- cancel

// Asks a running load to stop at its next checkpoint or progress callback.
void RequestLoadCancel();
bool LoadCancelled();
// Forgets a cancel request (the start of LoadModel and of each tracked attempt).
void ClearLoadCancel();

// ---- byte tracker

// Bytes of one load attempt and the rate derived from them. Reports go on to a live
// record. The steady clock is injectable for tests.
class ByteTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ByteTracker(LiveRecord& live, Clock now = std::chrono::steady_clock::now);
  ByteTracker(const ByteTracker&) = delete;
  ByteTracker& operator=(const ByteTracker&) = delete;

  // Starts tracking `path` of `total` bytes and shows "reading 0.0 of N GB".
  void Begin(const std::string& path, int64_t total);
  // Stops tracking and clears the live record's bytes.
  void End();
  // recordProgressBytes: a new byte count from the callback or the monitor. A count
  // that grows updates the rate (once more than half a second has passed), the
  // live bytes, the ETA and the percentage.
  void Record(int64_t done, int64_t total, bool fromCallback);
  // The engine status' view; the path in display form.
  LoadingStatus Snapshot() const;

  void SetTotal(int64_t total);
  int64_t Total() const;
  bool CallbackSeen() const;

 private:
  mutable std::mutex mu_;
  LiveRecord& live_;
  Clock now_;
  bool active_ = false;
  std::string path_;
  int64_t done_ = 0;
  int64_t total_ = 0;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::system_clock::time_point startWall_{};
  bool callbackSeen_ = false;
  double rate_ = 0;  // bytes per second
};

ByteTracker& ProcessByteTracker();

// The process's read counter: the "rchar:" line of /proc/self/io.
Result<int64_t> readProcRchar();
// The same over the text of such a file; "rchar not found" without the line.
Result<int64_t> parseRchar(std::string_view ioText);

// Turns read-counter samples of one attempt into byte reports while the progress
// callback is silent. A read count beyond twice the file size (other reads of the
// process) is shown as the file size.
class ByteMonitor {
 public:
  using Counter = std::function<Result<int64_t>()>;

  ByteMonitor(ByteTracker& tracker, LiveRecord& live, int64_t total, Counter counter = readProcRchar);
  // Takes the baseline sample.
  Status Start();
  // One 450 ms tick.
  void Tick();

 private:
  ByteTracker& tracker_;
  LiveRecord& live_;
  int64_t total_;
  Counter counter_;
  int64_t baseline_ = 0;
};

// Stops the byte monitor task of one tracked attempt and waits for it. Calling it again
// does nothing; destruction calls it.
class StopAction {
 public:
  StopAction() = default;
  StopAction(StopAction&&) noexcept;
  StopAction& operator=(StopAction&& other) noexcept;
  ~StopAction();
  void operator()();

 private:
  friend StopAction BeginTrackedLoad(const std::string& path, int64_t fileSize);
  struct Task;
  std::unique_ptr<Task> task_;
};

// Starts tracking one load attempt (clearing the cancel flag) and its byte monitor.
// The caller runs the stop action and then EndTrackedLoad when the attempt ends.
StopAction BeginTrackedLoad(const std::string& path, int64_t fileSize);
void EndTrackedLoad();
LoadingStatus LoadingSnapshot();

// ---- progress callback

// ZELTO_LOAD_PROGRESS_CB is "1", "true" or "yes" (any case).
bool progressCallbackEnabled();
// When enabled, installs the progress callback into `params`, notes the file size as
// the tracker's total and returns true; otherwise leaves params alone.
bool PatchModelParamsProgress(llama_model_params& params, int64_t fileSize);
// The callback: false (abort) once a cancel was requested; otherwise reports
// progress x file size as bytes read and continues.
bool llamaProgressGo(float progress, void* userData);

// ---- warm-up

// ZELTO_WARM_MODELS is not "0", "false" or "no" (any case).
bool modelWarmEnabled();
// MemAvailable of /proc/meminfo in bytes; 0 when unknown.
int64_t memAvailableBytes();
// Reads the file in the background to pull it into the file cache, unless warm-up is
// off or the file is larger than half of the available memory.
void WarmModelFile(const std::string& path);
// Remembers a loaded model file (up to three, oldest first); when a fourth pushes the
// oldest out, the others are warmed again so they stay cached.
void rememberWarmPath(const std::string& path);

// The warm list's logic with the warm-up action injected.
class WarmList {
 public:
  explicit WarmList(std::function<void(const std::string&)> warm);
  void Remember(const std::string& path);
  std::vector<std::string> Paths() const;

 private:
  mutable std::mutex mu_;
  std::function<void(const std::string&)> warm_;
  std::vector<std::string> paths_;
};

}  // namespace zelto::engine
