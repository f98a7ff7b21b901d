// Byte tracking of a load with an injected clock, the read-counter monitor, the
// progress callback with cancellation, switches from the environment and the warm list.
#include "engine/load_progress.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/log.h"

namespace zelto::engine {
namespace {

using namespace std::chrono_literals;
// One binary gigabyte, 2^30 bytes; 4 * kGB appears in the stage text as "4.0 GB".
constexpr int64_t kGB = int64_t{1} << 30;

// A steady clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  // The closure captures this, so the FakeClock must outlive any tracker built from it.
  ByteTracker::Clock fn() {
    return [this] { return now; };
  }
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string, because the pointer from getenv may not stay valid
    // after the setenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means the variable is unset for the object's lifetime.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it was not set before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

class ByteTrackerTest : public ::testing::Test {
 protected:
  // Every test starts with an active live load, which stays active across tracker Begin/End pairs.
  void SetUp() override { live_.BeginModelLoad(); }
  LiveRecord live_;
  FakeClock clock_;
  // Declared after live_ and clock_, so both are built before the tracker that refers to them.
  ByteTracker tracker_{live_, clock_.fn()};
};

TEST_F(ByteTrackerTest, RateETAAndPercentage) {
  // Begin puts the stage at 0.0 of the total before any bytes are recorded.
  tracker_.Begin("/m/model.gguf", 4 * kGB);
  EXPECT_EQ(live_.Load().Stage, "reading 0.0 of 4.0 GB");
  EXPECT_EQ(live_.Load().BytesTotal, 4 * kGB);

  clock_.now += 2s;
  // After 2 s, 1 GB has been read: 0.5 GB/s. The remaining 3 GB at that rate gives 6 s, and 1 of 4
  // GB gives 25 %.
  tracker_.Record(kGB, 4 * kGB, false);
  LiveLoad l = live_.Load();
  EXPECT_EQ(l.BytesDone, kGB);
  EXPECT_DOUBLE_EQ(l.ETASec, 6);
  EXPECT_DOUBLE_EQ(l.ProgressPct, 25);
  LoadingStatus s = tracker_.Snapshot();
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.BytesDone, kGB);
  EXPECT_DOUBLE_EQ(s.ETAsec, 6);
  // Started is a UTC timestamp in the form 2006-01-02T15:04:05Z, checked by pattern only.
  EXPECT_TRUE(std::regex_match(s.Started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << s.Started;

  // A count that does not grow leaves the rate as it was.
  clock_.now += 2s;
  tracker_.Record(kGB, 4 * kGB, false);
  EXPECT_DOUBLE_EQ(tracker_.Snapshot().ETAsec, 6);
  // Done: no ETA from the snapshot, progress capped.
  tracker_.Record(5 * kGB, 4 * kGB, false);
  EXPECT_EQ(tracker_.Snapshot().ETAsec, 0);
  EXPECT_EQ(live_.Load().ProgressPct, 100);
}

TEST_F(ByteTrackerTest, NoRateInTheFirstHalfSecond) {
  tracker_.Begin("/m/model.gguf", 4 * kGB);
  // 400 ms is under the half second, so bytes and percentage still update but no rate or ETA is
  // derived.
  clock_.now += 400ms;
  tracker_.Record(kGB, 4 * kGB, false);
  EXPECT_EQ(live_.Load().BytesDone, kGB);
  EXPECT_DOUBLE_EQ(live_.Load().ProgressPct, 25);
  EXPECT_EQ(live_.Load().ETASec, 0);
  EXPECT_EQ(tracker_.Snapshot().ETAsec, 0);
}

TEST_F(ByteTrackerTest, InactiveTrackerIgnoresReportsAndSnapshotsEmpty) {
  // Before Begin, the tracker is inactive and the report is dropped.
  tracker_.Record(10, 20, false);
  EXPECT_EQ(live_.Load().BytesDone, 0);
  nlohmann::ordered_json j = tracker_.Snapshot();
  // An inactive snapshot serialises to exactly these three keys, with no ETA or start time.
  EXPECT_EQ(j, nlohmann::ordered_json::parse(R"({"active":false,"bytes_done":0,"bytes_total":0})"));

  tracker_.Begin("/m/model.gguf", 100);
  tracker_.Record(50, 0, false);
  EXPECT_EQ(tracker_.Snapshot().BytesTotal, 100);  // a zero total keeps the known one
  tracker_.End();
  EXPECT_FALSE(tracker_.Snapshot().Active);
  // End resets the live byte count to 0.
  EXPECT_EQ(live_.Load().BytesDone, 0);
  EXPECT_TRUE(live_.Load().Active);  // the live load spans all attempts
}

TEST_F(ByteTrackerTest, MonitorTicksFromTheReadCounter) {
  int64_t counter = 1000;
  Status fail = Status::Ok();
  // The sampler stands in for the process read counter; setting `fail` makes it return an error
  // instead.
  ByteMonitor monitor(tracker_, live_, 4 * kGB, [&]() -> Result<int64_t> {
    if (!fail.ok()) return fail.error();
    return counter;
  });
  tracker_.Begin("/m/model.gguf", 4 * kGB);
  // Start samples the counter (1000) as a baseline, so after adding kGB the tick reports exactly
  // kGB done.
  ASSERT_TRUE(monitor.Start().ok());

  clock_.now += 1s;
  counter += kGB;
  monitor.Tick();
  EXPECT_EQ(live_.Load().BytesDone, kGB);
  EXPECT_EQ(live_.Load().Stage, "reading 1.0 of 4.0 GB");

  fail = Error("gone");  // a failed sample skips the tick
  monitor.Tick();
  EXPECT_EQ(live_.Load().BytesDone, kGB);
  fail = Status::Ok();

  counter = 1000 + 8 * kGB + 1;  // more than twice the file: other reads of the process
  monitor.Tick();
  // The jump is ignored as a file read, and the reported bytes end at the 4 GB total.
  EXPECT_EQ(live_.Load().BytesDone, 4 * kGB);

  // Once the callback has reported, the monitor stays quiet.
  tracker_.Begin("/m/model.gguf", 4 * kGB);
  // The true flag marks a report from the load callback, after which Tick no longer overwrites the
  // count.
  tracker_.Record(10, 4 * kGB, true);
  monitor.Tick();
  EXPECT_EQ(live_.Load().BytesDone, 10);
}

TEST(ReadCounter, ParsesProcSelfIo) {
  // The value may follow tabs and spaces after the colon, and trailing spaces are allowed.
  EXPECT_EQ(*parseRchar("rchar: 123\nwchar: 5\n"), 123);
  EXPECT_EQ(*parseRchar("wchar: 5\nrchar:\t 77 \n"), 77);
  EXPECT_EQ(parseRchar("wchar: 5\n").error().message(), "rchar not found");
  // An empty "rchar:" line followed by a bare "rchar" with no colon finds no counter.
  EXPECT_EQ(parseRchar("rchar:\nrchar").error().message(), "rchar not found");
  EXPECT_FALSE(parseRchar("rchar: 12x\n").ok());

  // The real counter of this process grows when we read a file.
  testing::TempDir dir;
  const auto path = dir / "blob";
  std::ofstream(path, std::ios::binary) << std::string(256 * 1024, 'z');
  // The real counter covers every read of the process, so the difference is at least the 256 KiB
  // just read.
  auto before = readProcRchar();
  ASSERT_TRUE(before.ok()) << before.error().message();
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  auto after = readProcRchar();
  ASSERT_TRUE(after.ok());
  EXPECT_GE(*after - *before, static_cast<int64_t>(content.size()));
}

TEST(Switches, EnvironmentWords) {
  // The progress callback turns on only for 1, true or yes, ignoring case and surrounding spaces;
  // "on", "0", empty and unset all leave it off.
  const std::pair<const char*, bool> cb[] = {{"1", true}, {"true", true}, {" Yes ", true}, {"TRUE", true},
                                             {"on", false}, {"0", false}, {"", false}, {nullptr, false}};
  for (const auto& [value, want] : cb) {
    ScopedEnv env("ZELTO_LOAD_PROGRESS_CB", value);
    EXPECT_EQ(progressCallbackEnabled(), want) << (value ? value : "(unset)");
  }
  // Warming is the reverse: it is on unless the value is false, no or 0, so "off", empty and unset
  // all leave it on.
  const std::pair<const char*, bool> warm[] = {{"FALSE", false}, {" no", false}, {"0", false}, {"off", true},
                                               {"", true}, {nullptr, true}, {"1", true}};
  for (const auto& [value, want] : warm) {
    ScopedEnv env("ZELTO_WARM_MODELS", value);
    EXPECT_EQ(modelWarmEnabled(), want) << (value ? value : "(unset)");
  }
}

TEST(ProgressCallback, ReportsBytesAndAbortsAfterCancel) {
  llama_model_params params{};
  {
    ScopedEnv env("ZELTO_LOAD_PROGRESS_CB", "no");
    // With the switch off, params are left untouched and false is returned.
    EXPECT_FALSE(PatchModelParamsProgress(params, 100));
    EXPECT_EQ(params.progress_callback, nullptr);
  }
  ScopedEnv env("ZELTO_LOAD_PROGRESS_CB", "yes");
  ScopedEnv noWarm("ZELTO_WARM_MODELS", "0");
  // These free functions work on one live record for the whole process, so the load must be begun
  // before the tracked attempt and the patch.
  BeginModelLoad();
  StopAction stop = BeginTrackedLoad("/m/x.gguf", 2 * kGB);
  ASSERT_TRUE(PatchModelParamsProgress(params, 2 * kGB));
  ASSERT_NE(params.progress_callback, nullptr);

  // 0.5 of 2 GB gives 1 GB, "reading 1.0 of 2.0 GB" and 50 %; true tells the loader to continue.
  EXPECT_TRUE(params.progress_callback(0.5f, params.progress_callback_user_data));
  LiveLoad l = ProcessLiveRecord().Load();
  EXPECT_EQ(l.BytesDone, kGB);
  EXPECT_EQ(l.Stage, "reading 1.0 of 2.0 GB");
  EXPECT_DOUBLE_EQ(l.ProgressPct, 50);
  EXPECT_EQ(LoadingSnapshot().BytesDone, kGB);

  RequestLoadCancel();
  // Once cancel is requested, the callback returns false to abort, and the 0.6 fraction is not
  // recorded.
  EXPECT_FALSE(params.progress_callback(0.6f, nullptr));
  EXPECT_EQ(ProcessLiveRecord().Load().BytesDone, kGB);

  stop();
  stop();  // harmless twice
  EndTrackedLoad();
  EXPECT_FALSE(LoadCancelled());  // the end of an attempt forgets the request
  EXPECT_FALSE(LoadingSnapshot().Active);
  EndModelLoad();
}

TEST(ProgressCallback, ACancelBeforeTheAttemptIsForgottenByItsStart) {
  RequestLoadCancel();
  EXPECT_TRUE(LoadCancelled());
  // A request made before BeginTrackedLoad is cleared by it, so only cancels during the attempt
  // count.
  StopAction stop = BeginTrackedLoad("/m/y.gguf", 0);
  EXPECT_FALSE(LoadCancelled());
  stop();
  EndTrackedLoad();
}

TEST(WarmList, KeepsThreeAndRewarmsTheRest) {
  std::vector<std::string> warmed;
  // The callback receives each path to warm, and the test records the order.
  WarmList list([&](const std::string& p) { warmed.push_back(p); });
  list.Remember("A");
  list.Remember("B");
  list.Remember("C");
  // A repeat leaves B in place instead of moving it to the end, which is why B is still listed
  // after A is dropped.
  list.Remember("B");  // already listed
  EXPECT_TRUE(warmed.empty());
  // The fourth distinct path drops the oldest, A. Only now are the three remaining paths warmed,
  // in list order.
  list.Remember("D");
  EXPECT_EQ(list.Paths(), (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(warmed, (std::vector<std::string>{"B", "C", "D"}));
}

TEST(WarmUp, MemAvailableIsReadFromProc) {
  EXPECT_GT(memAvailableBytes(), 0);
  // A multiple of 1024 follows from MemAvailable in /proc/meminfo being given in kB and converted
  // to bytes.
  EXPECT_EQ(memAvailableBytes() % 1024, 0);
}

}  // namespace
}  // namespace zelto::engine

namespace zelto::engine {
namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The large file is sized half the free memory plus 1 MiB, so it is just over the limit and must
// be skipped with a log line. The small file must be read exactly once.
TEST(WarmUp, SkipsFilesLargerThanHalfTheFreeMemoryAndReadsOthers) {
  testing::TempDir dir;
  ScopedEnv env("ZELTO_WARM_MODELS", nullptr);
  const auto log = dir / "zelto.log";
  // The warm-up writes its outcome to the process log, so the test opens a log file and reads the
  // messages back.
  ASSERT_TRUE(OpenLogFile(log.string()).ok());

  const int64_t free = memAvailableBytes();
  ASSERT_GT(free, 0);
  const auto big = dir / "big.gguf";  // sparse: takes no disk space
  std::ofstream(big).close();
  // resize_file extends the empty file without writing data, giving the sparse file the comment
  // above describes.
  std::filesystem::resize_file(big, static_cast<uintmax_t>(free / 2 + (1 << 20)));
  WarmModelFile(big.string());

  const auto small = dir / "small.gguf";
  std::ofstream(small, std::ios::binary) << std::string(3000, 'w');
  WarmModelFile(small.string());
  {
    ScopedEnv off("ZELTO_WARM_MODELS", "no");
    WarmModelFile(small.string());  // switched off: no second read
  }
  // The read runs in the background; wait for its line.
  std::string text;
  // Polls for up to 200 × 50 ms, 10 s in all, until the background read has logged.
  for (int i = 0; i < 200 && text.find("warmed model file cache") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    text = readAll(log);
  }
  CloseLogFile();

  EXPECT_NE(text.find(fmt::format("engine: skip file warm-up for {} ({} bytes): file larger than half of free RAM (",
                                  big.string(), free / 2 + (1 << 20))),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("engine: warmed model file cache for {} (3000 bytes read)", small.string())),
            std::string::npos)
      << text;
  size_t count = 0;
  // Counts every occurrence, showing that the call made with warming switched off added no second
  // read.
  for (size_t p = 0; (p = text.find("warmed model file cache", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace zelto::engine
