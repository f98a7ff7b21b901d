/*
 * Tests loadCoordinator, which runs one model-load job at a time in the background. startLoad
 * checks that the file exists and refuses a second load while one runs, with a different error for
 * the same file and for another file. Wait returns the job's outcome. LastLoadFailure reports the
 * last failed load until the next load starts, and a cancelled load does not count as a failure.
 * GatedJob uses two promises, so a test can keep a job running and then choose how it ends.
 */
#include "server/load_coordinator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "engine/provider.h"
#include "support/temp_dir.h"

namespace zelto::server {
namespace {

// A load job that runs until the test lets it finish with a chosen outcome.
class GatedJob {
 public:
  // The job captures this, so the GatedJob must outlive it. It signals that it started, then
  // blocks until Finish supplies the outcome. Each promise can be set only once, so one GatedJob
  // serves a single job.
  loadCoordinator::Job job() {
    return [this](const std::string&) {
      started_.set_value();
      return outcome_.get_future().get();
    };
  }
  // A promise hands out its future only once, so WaitStarted may be called a single time.
  void WaitStarted() { started_.get_future().wait(); }
  void Finish(Status s) { outcome_.set_value(std::move(s)); }

 private:
  std::promise<void> started_;
  std::promise<Status> outcome_;
};

class LoadCoordinatorTest : public ::testing::Test {
 protected:
  // Creates a real file, because startLoad rejects paths it cannot find.
  std::string File(const std::string& name) {
    std::string p = (dir_.path() / name).string();
    std::ofstream(p) << "GGUF";
    return p;
  }
  zelto::testing::TempDir dir_;
};

TEST_F(LoadCoordinatorTest, OneLoadAtATime) {
  loadCoordinator coord;
  std::string a = File("a.gguf"), b = File("b.gguf");
  GatedJob first;
  ASSERT_TRUE(coord.startLoad(a, first.job()).ok());
  first.WaitStarted();
  EXPECT_TRUE(coord.Loading());

  // Starting the same file again reports errAlreadyLoading, while starting a different file
  // reports errLoadBusy; neither replaces the running load.
  Status again = coord.startLoad(a, [](const std::string&) { return Status::Ok(); });
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(errAlreadyLoading));
  EXPECT_EQ(again.error().message(), "already loading this model");
  Status other = coord.startLoad(b, [](const std::string&) { return Status::Ok(); });
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(errLoadBusy));
  EXPECT_EQ(other.error().message(), "wait, or press Stop loading");

  // After the job finishes and Wait returns, the coordinator is idle and accepts a new file.
  first.Finish(Status::Ok());
  EXPECT_TRUE(coord.Wait().ok());
  EXPECT_FALSE(coord.Loading());
  EXPECT_TRUE(coord.startLoad(b, [](const std::string&) { return Status::Ok(); }).ok());
  EXPECT_TRUE(coord.Wait().ok());
}

TEST_F(LoadCoordinatorTest, UnresolvablePathChangesNothing) {
  loadCoordinator coord;
  ASSERT_TRUE(coord.startLoad(File("x.gguf"), [](const std::string&) { return Error("boom"); }).ok());
  coord.Wait();
  bool ran = false;
  // A missing file is refused at once: the job never runs, no load is marked as running, and the
  // earlier failure is kept.
  Status s = coord.startLoad((dir_.path() / "missing.gguf").string(), [&](const std::string&) {
    ran = true;
    return Status::Ok();
  });
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("model file not found: "), std::string::npos);
  EXPECT_FALSE(coord.Loading());
  EXPECT_FALSE(ran);
  ASSERT_TRUE(coord.LastLoadFailure());  // the earlier failure is still reported
  EXPECT_EQ(coord.LastLoadFailure()->message(), "boom");
}

TEST_F(LoadCoordinatorTest, FailureReportedUntilTheNextLoadStarts) {
  loadCoordinator coord;
  std::string a = File("a.gguf");
  EXPECT_FALSE(coord.LastLoadFailure());
  // A failed job's error is both Wait's result and the reported failure.
  ASSERT_TRUE(coord.startLoad(a, [](const std::string&) { return Error("zelto/engine: GPU out of memory"); }).ok());
  Status outcome = coord.Wait();
  ASSERT_FALSE(outcome.ok());
  ASSERT_TRUE(coord.LastLoadFailure());
  EXPECT_EQ(coord.LastLoadFailure()->message(), "zelto/engine: GPU out of memory");

  GatedJob next;
  ASSERT_TRUE(coord.startLoad(a, next.job()).ok());
  next.WaitStarted();
  EXPECT_FALSE(coord.LastLoadFailure());  // never while a load runs
  next.Finish(Error("fails again"));
  coord.Wait();
  ASSERT_TRUE(coord.LastLoadFailure());
  EXPECT_EQ(coord.LastLoadFailure()->message(), "fails again");

  // The cancel error is wrapped, and Is still finds it through the wrap, so a wrapped cancel also
  // clears the failure.
  ASSERT_TRUE(coord.startLoad(a, [](const std::string&) { return Error::Wrap("load", engine::ErrModelLoadCancelled); }).ok());
  EXPECT_TRUE(coord.Wait().error().Is(engine::ErrModelLoadCancelled));
  EXPECT_FALSE(coord.LastLoadFailure());  // a cancel is not a failure
}

}  // namespace
}  // namespace zelto::server
