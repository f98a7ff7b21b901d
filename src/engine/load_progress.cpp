/*
 * Tracks the progress of model loads and warms model files into the file cache. A ByteTracker
 * holds one attempt's bytes, rate and start times under its mutex and passes each update on to the
 * live record. Bytes come either from llamaProgressGo, which PatchModelParamsProgress installs, or
 * from a monitor thread started by BeginTrackedLoad. That thread samples the read counter every
 * 450 ms and goes quiet once the callback has reported. WarmModelFile hands paths to a
 * process-wide Warmer that reads them on background threads, and rememberWarmPath keeps the three
 * most recent paths.
 */
#include "engine/load_progress.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>

#include <fmt/format.h>

#include "engine/provider.h"
#include "util/log.h"
#include "util/env.h"

namespace zelto::engine {
namespace {

// Used for the GB figures in stage text, and as the fallback scale in llamaProgressGo when no
// total is known.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr auto kMonitorTick = std::chrono::milliseconds(450);

std::atomic<bool> gLoadCancel{false};

std::string lowerEnv(const char* name) {
  std::string s = env::GetTrimmed(name);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// For example, done = 1610612736 and total = 4294967296 give "reading 1.5 of 4.0 GB".
std::string readingStage(int64_t done, int64_t total) {
  return fmt::format("reading {:.1f} of {:.1f} GB", static_cast<double>(done) / kGiB,
                     static_cast<double>(total) / kGiB);
}

// gmtime_r converts to UTC and the format ends in a literal Z. The result is 20 characters plus
// the terminator, so 32 bytes is enough.
std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Streams the whole buffer to its end rather than sizing the read by file size, which also serves
// /proc files.
Result<std::string> readWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on runs of whitespace and never yields empty fields; "rchar: 123" gives "rchar:" and
// "123".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// ---- JSON

void to_json(nlohmann::ordered_json& j, const LoadingStatus& v) {
  // ordered_json keeps keys in insertion order; the path, start time and ETA keys are omitted when
  // empty or zero.
  j = nlohmann::ordered_json::object();
  j["active"] = v.Active;
  if (!v.Path.empty()) j["path"] = v.Path;
  j["bytes_done"] = v.BytesDone;
  j["bytes_total"] = v.BytesTotal;
  if (!v.Started.empty()) j["started"] = v.Started;
  if (v.ETAsec != 0) j["eta_sec"] = v.ETAsec;
}

// Builds the ordered form and re-parses it, so both overloads apply the same omission rules.
void to_json(nlohmann::json& j, const LoadingStatus& v) {
  nlohmann::ordered_json o;
  to_json(o, v);
  j = nlohmann::json::parse(o.dump());
}

// ---- live load half

void BeginModelLoad() { ProcessLiveRecord().BeginModelLoad(); }
void EndModelLoad() { ProcessLiveRecord().EndModelLoad(); }
void SetLoadStage(std::string_view stage) { ProcessLiveRecord().SetLoadStage(stage); }
void SetLoadProgress(double pct) { ProcessLiveRecord().SetLoadProgress(pct); }
void SetLoadBytes(int64_t done, int64_t total) { ProcessLiveRecord().SetLoadBytes(done, total); }
void SetLoadETA(double seconds) { ProcessLiveRecord().SetLoadETA(seconds); }
void ClearLoadBytes() { ProcessLiveRecord().ClearLoadBytes(); }
void SetLoadLayerSummary(std::string_view summary) { ProcessLiveRecord().SetLoadLayerSummary(summary); }
void TickLoadSeconds() { ProcessLiveRecord().TickLoadSeconds(); }

// ---- cancel

void RequestLoadCancel() { gLoadCancel.store(true); }
bool LoadCancelled() { return gLoadCancel.load(); }
void ClearLoadCancel() { gLoadCancel.store(false); }

// ---- byte tracker

ByteTracker::ByteTracker(LiveRecord& live, Clock now) : live_(live), now_(std::move(now)) {}

// Resets all of the attempt's state. start_ comes from the injectable steady clock and drives the
// rate; startWall_ gives the wall-clock Started text.
void ByteTracker::Begin(const std::string& path, int64_t total) {
  std::lock_guard lock(mu_);
  active_ = true;
  path_ = path;
  done_ = 0;
  total_ = total;
  start_ = now_();
  startWall_ = std::chrono::system_clock::now();
  callbackSeen_ = false;
  rate_ = 0;
  live_.SetLoadBytes(0, total);
  if (total > 0) live_.SetLoadStage(readingStage(0, total));
  live_.SetLoadETA(0);
}

// The live record's bytes are cleared only after the tracker's mutex is released.
void ByteTracker::End() {
  {
    std::lock_guard lock(mu_);
    active_ = false;
    path_.clear();
    done_ = 0;
    total_ = 0;
    callbackSeen_ = false;
    rate_ = 0;
  }
  live_.ClearLoadBytes();
}

// Reports that arrive while no attempt is active are dropped. The first callback report of each
// attempt is logged once.
void ByteTracker::Record(int64_t done, int64_t total, bool fromCallback) {
  std::lock_guard lock(mu_);
  if (!active_) return;
  if (fromCallback && !callbackSeen_) {
    callbackSeen_ = true;
    Logf("engine: load progress via llama progress_callback");
  }
  // Only a growing count updates the state, so a smaller sample never lowers the bytes shown. The
  // rate is the average since Begin and is not computed in the first half second. For example, 2
  // GiB after 4 s gives 512 MiB/s; with a 4 GiB total that means an ETA of 4 s and 50 percent.
  if (done > done_) {
    const double elapsed = std::chrono::duration<double>(now_() - start_).count();
    if (elapsed > 0.5) rate_ = static_cast<double>(done) / elapsed;
    done_ = done;
  }
  // A total of zero or less keeps the previous total.
  if (total > 0) total_ = total;
  live_.SetLoadBytes(done_, total_);
  if (rate_ > 0 && done_ < total_) live_.SetLoadETA(static_cast<double>(total_ - done_) / rate_);
  // The percentage is 0 while the total is unknown and is capped at 100 when more was read than
  // expected.
  const double pct = total_ < 1 ? 0 : std::min(100.0, static_cast<double>(done_) / static_cast<double>(total_) * 100);
  live_.SetLoadProgress(pct);
}

// Returns a default status when no attempt is active; the ETA is derived exactly as in Record.
LoadingStatus ByteTracker::Snapshot() const {
  std::lock_guard lock(mu_);
  LoadingStatus s;
  if (!active_) return s;
  s.Active = true;
  s.Path = DisplayModelPath(path_);
  s.BytesDone = done_;
  s.BytesTotal = total_;
  s.Started = rfc3339UTC(startWall_);
  if (rate_ > 0 && done_ < total_) s.ETAsec = static_cast<double>(total_ - done_) / rate_;
  return s;
}

// PatchModelParamsProgress calls this so the callback can scale its fraction to bytes.
void ByteTracker::SetTotal(int64_t total) {
  std::lock_guard lock(mu_);
  total_ = total;
}

int64_t ByteTracker::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool ByteTracker::CallbackSeen() const {
  std::lock_guard lock(mu_);
  return callbackSeen_;
}

ByteTracker& ProcessByteTracker() {
  static ByteTracker tracker(ProcessLiveRecord());
  return tracker;
}

// ---- read counter and monitor

Result<int64_t> parseRchar(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() <= 5 || !line.starts_with("rchar:")) continue;
    const auto f = fields(line);
    if (f.size() < 2) continue;
    int64_t v = 0;
    std::string_view digits = f[1];
    const bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size() || (plus && digits.starts_with('-'))) {
      return Error(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", f[1]));
    }
    return v;
  }
  return Error("rchar not found");
}

Result<int64_t> readProcRchar() {
  auto text = readWholeFile("/proc/self/io");
  if (!text) return text.error();
  return parseRchar(*text);
}

ByteMonitor::ByteMonitor(ByteTracker& tracker, LiveRecord& live, int64_t total, Counter counter)
    : tracker_(tracker), live_(live), total_(total), counter_(std::move(counter)) {}

// The baseline makes Tick report bytes read since the attempt began, not since the process
// started.
Status ByteMonitor::Start() {
  auto base = counter_();
  if (!base) return base.error();
  baseline_ = *base;
  return Status::Ok();
}

// For example, with a 4 GiB total a 9 GiB delta is shown as 4 GiB, while a 7 GiB delta passes
// through and Record then caps the percentage at 100. A negative delta counts as 0.
void ByteMonitor::Tick() {
  if (tracker_.CallbackSeen()) return;  // the callback reports instead
  auto now = counter_();
  if (!now) return;
  int64_t read = std::max<int64_t>(0, *now - baseline_);
  if (total_ > 0 && read - total_ > total_) read = total_;  // read > 2 x total, without overflow
  tracker_.Record(read, total_, false);
  if (total_ >= 1) live_.SetLoadStage(readingStage(read, total_));
}

// Shared by a StopAction and its monitor thread: stop is guarded by mu, and cv wakes the thread's
// timed wait.
struct StopAction::Task {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

StopAction::StopAction(StopAction&&) noexcept = default;

// Stops and joins this object's own monitor before taking over the other's.
StopAction& StopAction::operator=(StopAction&& other) noexcept {
  if (this != &other) {
    (*this)();
    task_ = std::move(other.task_);
  }
  return *this;
}

StopAction::~StopAction() { (*this)(); }

// stop is set under mu so that the wait's predicate sees it. The reset makes later calls,
// including the destructor's, do nothing.
void StopAction::operator()() {
  if (!task_) return;
  {
    std::lock_guard lock(task_->mu);
    task_->stop = true;
  }
  task_->cv.notify_all();
  if (task_->thread.joinable()) task_->thread.join();
  task_.reset();
}

// The tracker is begun before the thread starts, so the monitor's first Record is not dropped as
// inactive. The thread keeps a raw Task pointer; this holds because the stop action joins the
// thread before the Task is freed. If the baseline sample fails, the thread exits at once and only
// the callback can report.
StopAction BeginTrackedLoad(const std::string& path, int64_t fileSize) {
  ClearLoadCancel();
  ProcessByteTracker().Begin(path, fileSize);
  StopAction stop;
  stop.task_ = std::make_unique<StopAction::Task>();
  StopAction::Task* task = stop.task_.get();
  task->thread = std::thread([task, fileSize] {
    ByteMonitor monitor(ProcessByteTracker(), ProcessLiveRecord(), fileSize);
    if (Status st = monitor.Start(); !st) {
      Logf("engine: load progress: rchar unavailable: {}", st.error().message());
      return;
    }
    std::unique_lock lock(task->mu);
    // wait_for returns false on each 450 ms timeout, so Tick runs. The lock is released around
    // Tick so that the stop action can take mu meanwhile. The loop ends when stop becomes true.
    while (!task->cv.wait_for(lock, kMonitorTick, [task] { return task->stop; })) {
      lock.unlock();
      monitor.Tick();
      lock.lock();
    }
  });
  return stop;
}

void EndTrackedLoad() {
  ProcessByteTracker().End();
  ClearLoadCancel();
}

LoadingStatus LoadingSnapshot() { return ProcessByteTracker().Snapshot(); }

// ---- progress callback

bool progressCallbackEnabled() {
  const std::string v = lowerEnv("ZELTO_LOAD_PROGRESS_CB");
  return v == "1" || v == "true" || v == "yes";
}

// When no total is known, progress is scaled to 1 GiB. For example, 0.25 of a 4 GiB total records
// 1 GiB and shows "reading 1.0 of 4.0 GB". The percentage from Record is then replaced by progress
// × 100.
bool llamaProgressGo(float progress, void* /*userData*/) {
  if (LoadCancelled()) return false;
  ByteTracker& tracker = ProcessByteTracker();
  const int64_t total = tracker.Total();
  const double scale = total >= 1 ? static_cast<double>(total) : kGiB;
  const auto done = static_cast<int64_t>(static_cast<double>(progress) * scale);
  tracker.Record(done, total, true);
  if (total > 0) SetLoadStage(readingStage(done, total));
  SetLoadProgress(static_cast<double>(progress) * 100);
  return true;
}

// The user data stays null because the callback reaches the process-wide tracker directly.
bool PatchModelParamsProgress(llama_model_params& params, int64_t fileSize) {
  if (!progressCallbackEnabled()) return false;
  params.progress_callback = &llamaProgressGo;
  params.progress_callback_user_data = nullptr;
  ProcessByteTracker().SetTotal(fileSize);
  return true;
}

// ---- warm-up

bool modelWarmEnabled() {
  // Warm-up is on by default; an unset or empty variable enables it.
  const std::string v = lowerEnv("ZELTO_WARM_MODELS");
  return !(v == "0" || v == "false" || v == "no");
}

// The figure is in kibibytes; "MemAvailable: 8000000 kB" gives 8192000000 bytes. A malformed line
// gives 0 instead of searching further.
int64_t memAvailableBytes() {
  auto text = readWholeFile("/proc/meminfo");
  if (!text) return 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("MemAvailable:")) continue;
    const auto f = fields(line);
    if (f.size() < 2) return 0;
    int64_t kib = 0;
    auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), kib);
    if (ec != std::errc() || p != f[1].data() + f[1].size()) return 0;
    return kib * 1024;
  }
  return 0;
}

namespace {

// Owns the background warm-up reads, so none outlives the process' shutdown: the
// destructor asks running reads to stop and waits for them.
class Warmer {
 public:
  // stopping_ is set under mu_ so that any later Start refuses. The threads are swapped out and
  // joined without holding mu_, and each read checks stopping_ between 1 MiB chunks.
  ~Warmer() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Finished reads are reaped first so that threads_ does not grow with each warm-up. The done
  // flag is shared between the thread and the list.
  void Start(const std::string& path) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back([this, path, done] {
      read(path);
      done->store(true);
    });
    done_.push_back(done);
  }

 private:
  // "e" is the glibc close-on-exec mode flag. A read shorter than the buffer ends the loop, and
  // the result counts as success only when ferror is clear. Nothing is logged when the read is
  // stopped.
  void read(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return;
    std::vector<char> buf(1 << 20);
    int64_t total = 0;
    bool ok = true;
    for (;;) {
      if (stopping_.load()) {
        ok = false;
        break;
      }
      const size_t n = std::fread(buf.data(), 1, buf.size(), f);
      total += static_cast<int64_t>(n);
      if (n < buf.size()) {
        ok = !std::ferror(f);
        break;
      }
    }
    std::fclose(f);
    if (ok && !stopping_.load()) Logf("engine: warmed model file cache for {} ({} bytes read)", DisplayModelPath(path), total);
  }

  // Joins reads that have finished.
  void reapLocked() {
    // threads_ and done_ stay index-aligned because both are erased at the same position; joining
    // a thread whose flag is set does not block.
    for (size_t i = 0; i < threads_.size();) {
      if (done_[i]->load()) {
        threads_[i].join();
        threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
        done_.erase(done_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  std::mutex mu_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<std::atomic<bool>>> done_;
};

// A function-local static, destroyed at process exit, where its destructor joins any running
// reads.
Warmer& processWarmer() {
  static Warmer warmer;
  return warmer;
}

}  // namespace

// If stat fails, or the free memory is unknown (0), the file is warmed without the size check. For
// example, with 16 GiB free, a 9 GiB file is skipped and an 8 GiB file is warmed.
void WarmModelFile(const std::string& path) {
  if (!modelWarmEnabled() || path.empty()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    const int64_t free = memAvailableBytes();
    const auto size = static_cast<int64_t>(st.st_size);
    if (free > 0 && size > free / 2) {
      Logf("engine: skip file warm-up for {} ({} bytes): file larger than half of free RAM ({} bytes)",
           DisplayModelPath(path), size, free);
      return;
    }
  }
  processWarmer().Start(path);
}

WarmList::WarmList(std::function<void(const std::string&)> warm) : warm_(std::move(warm)) {}

// A path already in the list is ignored and keeps its place. For example, adding d to [a, b, c]
// leaves [b, c, d] and warms b, c and d, outside the mutex.
void WarmList::Remember(const std::string& path) {
  std::vector<std::string> rewarm;
  {
    std::lock_guard lock(mu_);
    if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return;
    paths_.push_back(path);
    if (paths_.size() <= 3) return;
    const std::string removed = paths_.front();
    paths_.erase(paths_.begin());
    for (const std::string& p : paths_) {
      if (p != removed) rewarm.push_back(p);
    }
  }
  for (const std::string& p : rewarm) warm_(p);
}

std::vector<std::string> WarmList::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

// The list is created on the first call made while warm-up is on. A path added while the list has
// room is not warmed here.
void rememberWarmPath(const std::string& path) {
  if (!modelWarmEnabled()) return;
  static WarmList list([](const std::string& p) { WarmModelFile(p); });
  list.Remember(path);
}

}  // namespace zelto::engine
