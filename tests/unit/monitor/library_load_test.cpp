// Load progress and placement against the real inference library loading a generated
// model: the progress callback installed by PatchModelParamsProgress drives the live
// record, a cancel request makes the library abort, and the library's own log lines
// fold into the placement record.
#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "bridge/llama_lib.h"
#include "engine/live_activity.h"
#include "engine/load_log.h"
#include "engine/load_progress.h"
#include "support/test_models.h"

namespace zelto::engine {
namespace {

// The library's log lines, reassembled from the pieces its callback delivers.
struct LineCollector {
  std::mutex mu;
  std::string partial;
  std::vector<std::string> lines;

  static void Callback(ggml_log_level, const char* text, void* self) {
    auto* c = static_cast<LineCollector*>(self);
    std::lock_guard lock(c->mu);
    c->partial += text;
    for (size_t nl; (nl = c->partial.find('\n')) != std::string::npos;) {
      c->lines.push_back(c->partial.substr(0, nl));
      c->partial.erase(0, nl + 1);
    }
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

class LibraryLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto lib = bridge::Open(std::string(ZELTO_TEST_BIN_DIR) + "/libllama.so");
    ASSERT_TRUE(lib.ok()) << lib.error().message();
    lib_ = lib->release();
    bridge::TryLoadAllBackends(std::string(ZELTO_TEST_BIN_DIR) + "/libllama.so");
    lib_->BackendInit();
    if (lib_->LogSet) lib_->LogSet(&LineCollector::Callback, &collector_);
  }

  void SetUp() override {
    if (!lib_) GTEST_SKIP();
    setenv("ZELTO_LOAD_PROGRESS_CB", "yes", 1);
    setenv("ZELTO_WARM_MODELS", "0", 1);
    path_ = testing::TestModel("ok-large");
    struct stat st{};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    size_ = st.st_size;
  }
  void TearDown() override { unsetenv("ZELTO_LOAD_PROGRESS_CB"); }

  // One attempt as the loader makes it; returns whether a model came back.
  bool attempt(bool cancelFirst) {
    BeginModelLoad();
    StopAction stop = BeginTrackedLoad(path_, size_);
    llama_model_params params = bridge::ModelParamsBuffer(*lib_, 0);
    EXPECT_TRUE(PatchModelParamsProgress(params, size_));
    if (cancelFirst) RequestLoadCancel();
    collector_.Take();
    llama_model* model = lib_->LoadModelFromFile(path_.c_str(), params);
    live_ = ProcessLiveRecord().Load();
    loading_ = LoadingSnapshot();
    stop();
    EndTrackedLoad();
    EndModelLoad();
    if (model) lib_->FreeModel(model);
    return model != nullptr;
  }

  static inline bridge::LlamaLib* lib_ = nullptr;
  static inline LineCollector collector_;
  std::string path_;
  int64_t size_ = 0;
  LiveLoad live_;
  LoadingStatus loading_;
};

TEST_F(LibraryLoad, CallbackReportsTheWholeFile) {
  ASSERT_TRUE(attempt(false));
  EXPECT_EQ(live_.BytesTotal, size_);
  EXPECT_EQ(live_.BytesDone, size_);  // the library ends at progress 1.0
  EXPECT_EQ(live_.ProgressPct, 100);
  EXPECT_TRUE(live_.Stage.starts_with("reading 0.1 of 0.1 GB")) << live_.Stage;
  EXPECT_TRUE(loading_.Active);
  EXPECT_EQ(loading_.BytesDone, size_);

  // The library's real lines give the placement: nothing on a graphics card here, and
  // the weights in a processor buffer.
  PlacementLog placement;
  placement.parseLoadLogLines(collector_.Take());
  LoadPlacement p = placement.LastLoadPlacement();
  ASSERT_FALSE(p.Buffers.empty());
  EXPECT_TRUE(p.Buffers[0].Backend.starts_with("CPU")) << p.Buffers[0].Backend;
  EXPECT_GT(p.Buffers[0].ModelBufferMiB, 1.0);
}

TEST_F(LibraryLoad, CancelRequestAbortsTheLoad) {
  EXPECT_FALSE(attempt(true));
  EXPECT_FALSE(LoadCancelled());  // the end of the attempt clears it
  EXPECT_TRUE(attempt(false));    // and the next load runs
}

}  // namespace
}  // namespace zelto::engine
