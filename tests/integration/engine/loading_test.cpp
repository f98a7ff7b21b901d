// Model loading on the real library with generated models.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "bridge/log_shim.h"
#include "engine/monitor_hooks.h"
#include "engine_fixture.h"
#include "support/temp_dir.h"
#include "support/test_models.h"

namespace zelto::engine {
namespace {

using testing::LogCapture;
using testing::NewBackend;

// Every test asks for this context, which is where the first short-answer check is expected to
// run.
constexpr uint32_t kSmallCtx = 1024;

// A first load passes the check at the requested length with no fallback message, reloading the
// same path is skipped, and after Unload every call reports that no model is loaded.
TEST(Loading, OkModelPassesAtFirstLengthReloadsAtOnceAndUnloads) {
  auto backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  const std::string path = zelto::testing::TestModel("ok");
  LogCapture log;
  backend->SetLoadParams(kSmallCtx, 0);
  Status st = backend->LoadModel(path);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(log.Has("zelto/engine: context 1024 passed short-answer check (answer \"OK\")"));
  EXPECT_FALSE(log.Has("fits with"));
  EXPECT_TRUE(log.Has("zelto/engine: inference warmup done"));
  EXPECT_TRUE(backend->ActiveModelLoaded());
  // Compared against the resolved form of the path, not the path as given.
  EXPECT_EQ(backend->ActiveModelPath(), *ResolveModelPath(path));
  EXPECT_EQ(backend->ActiveCtxSize(), kSmallCtx);
  EXPECT_EQ(backend->ActiveBlockCount(), 1);
  EXPECT_TRUE(*SameModelFile(backend.get(), path));

  // Cleared so the following checks see only the second load's lines.
  log.Clear();
  ASSERT_TRUE(backend->LoadModel(path).ok());
  EXPECT_TRUE(log.Has("is already loaded, skipping load"));
  EXPECT_FALSE(log.Has("engine: loading model"));
  EXPECT_FALSE(log.Has("warmup"));

  backend->Unload();
  EXPECT_FALSE(backend->ActiveModelLoaded());
  EXPECT_EQ(backend->ActiveModelPath(), "");
  EXPECT_TRUE(backend->Tokenize("hi").error().Is(ErrModelNotLoaded));
  EXPECT_TRUE(backend->Generate(CancelToken(), {1, 2}).error().Is(ErrModelNotLoaded));
  EXPECT_FALSE(backend->FormatChat({{"user", "hi"}}).has_value());
}

// A missing file fails before the loaded model is touched; a file that is not GGUF fails inside
// the library and leaves nothing loaded.
TEST(Loading, MissingAndNonGgufFilesFailAndLeaveNothingLoaded) {
  auto backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  zelto::testing::TempDir dir;
  backend->SetLoadParams(kSmallCtx, 0);
  ASSERT_TRUE(backend->LoadModel(zelto::testing::TestModel("ok")).ok());

  const std::string missing = (dir / "missing.gguf").string();
  Status st = backend->LoadModel(missing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "model file not found: " + missing);
  EXPECT_TRUE(backend->ActiveModelLoaded()) << "a path error happens before the old model goes";

  const std::string text = (dir / "notes.gguf").string();
  // Writes plain text under a .gguf name.
  std::ofstream(text) << "this is not a model\n";
  st = backend->LoadModel(text);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "llama_load_model_from_file returned NULL for \"" + text +
                                      "\" — check model path and VRAM");
  EXPECT_FALSE(backend->ActiveModelLoaded());

  // A path of only spaces is expected to count as empty.
  EXPECT_EQ(backend->LoadModel("  ").error().message(), "empty model path");
}

// The nonsense model fails at the first length and at each fallback length, and the load ends with
// the CPU error even though no GPU layers were used.
TEST(Loading, NonsenseFailsTheCheckAtEveryLength) {
  auto backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  LogCapture log;
  backend->SetLoadParams(kSmallCtx, 0);
  Status st = backend->LoadModel(zelto::testing::TestModel("nonsense"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "zelto/engine: llama_new_context_with_model returned NULL even on CPU (nGPULayers=0)");
  // Has searches all lines, so the order of this list is not checked.
  for (uint32_t n : {1024, 32768, 16384, 8192, 4096}) {
    EXPECT_TRUE(log.Has(fmt::format("engine: context {} failed short-answer check: verify: bad "
                                    "answer \"Beautifully",
                                    n)))
        << n;
  }
  EXPECT_FALSE(log.Has("retrying on CPU")) << "no GPU layers were asked for";
  EXPECT_FALSE(backend->ActiveModelLoaded());
}

// The four-block copy of the nonsense model is built once for the suite, so the ladder has
// intermediate steps.
class LayerLadder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fourBlocks_ = zelto::testing::TestModelWithBlocks("nonsense", 4);
  }
  static inline std::string fourBlocks_;
};

TEST_F(LayerLadder, StepsDownThroughTheLadderThenRetriesOnTheProcessor) {
  auto backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  LogCapture log;
  // 99 layers requested on a model with only 4 blocks.
  backend->SetLoadParams(kSmallCtx, 99);
  Status st = backend->LoadModel(fourBlocks_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "zelto/engine: llama_new_context_with_model returned NULL even on CPU (nGPULayers=0)");
  // 3/4, 1/2 and 1/4 of 4 blocks, then everything on the processor.
  std::vector<std::string> attempts;
  // Takes the text after the last '=' of each loading line, which is the layer count of that
  // attempt.
  for (const auto& line : log.Lines()) {
    if (line.rfind("engine: loading model", 0) == 0) attempts.push_back(line.substr(line.rfind('=') + 1));
  }
  // 99 as requested, then 3, 2 and 1 of the 4 blocks, then 0.
  EXPECT_EQ(attempts, (std::vector<std::string>{"99", "3", "2", "1", "0"}));
  EXPECT_TRUE(log.Has("engine: trying 3 of 4 layers on the graphics card, the rest on the processor"));
  EXPECT_TRUE(log.Has("engine: trying 2 of 4 layers"));
  EXPECT_TRUE(log.Has("engine: trying 1 of 4 layers"));
  EXPECT_TRUE(log.Has("zelto/engine: GPU out of memory loading \"" + fourBlocks_ +
                      "\" — retrying on CPU"));
  EXPECT_FALSE(backend->ActiveModelLoaded());
  EXPECT_EQ(backend->ActiveGPULayers(), 99) << "the setting stays as requested";
}

TEST_F(LayerLadder, FixedLayerCountStopsAtOnce) {
  auto backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  LogCapture log;
  // With the fixed setting a failed load is not retried: one attempt, ending with
  // ErrGPUOutOfMemory.
  backend->SetLoadParamsFixed(kSmallCtx, 99);
  Status st = backend->LoadModel(fourBlocks_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrGPUOutOfMemory));
  EXPECT_EQ(log.Count("engine: loading model"), 1);
  EXPECT_FALSE(log.Has("engine: trying"));
  EXPECT_FALSE(log.Has("retrying on CPU"));
}

// With one block there is no intermediate step, so the 99-layer attempt is followed directly by
// the CPU attempt, giving two loading lines.
TEST_F(LayerLadder, OneBlockModelGoesStraightToTheProcessor) {
  auto backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  LogCapture log;
  backend->SetLoadParams(kSmallCtx, 99);
  Status st = backend->LoadModel(zelto::testing::TestModel("nonsense"));
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(log.Has("engine: trying"));
  EXPECT_TRUE(log.Has("retrying on CPU"));
  EXPECT_EQ(log.Count("engine: loading model"), 2);
}

// A model that passes the check needs no fallback, even with 99 layers asked for on 4 blocks.
TEST_F(LayerLadder, WorkingModelWithLayersLoadsAtTheFirstAttempt) {
  auto backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  const std::string okFour = zelto::testing::TestModelWithBlocks("ok", 4);
  LogCapture log;
  backend->SetLoadParams(kSmallCtx, 99);
  Status st = backend->LoadModel(okFour);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(backend->ActiveBlockCount(), 4);
  EXPECT_EQ(log.Count("engine: loading model"), 1);
}

TEST(Loading, UnloadDuringLoadCancelsIt) {
  auto backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  // Hold the loader at its first context until the unload has asked to cancel, so
  // the unload lands in the middle of the load every time.
  std::atomic<bool> reached{false};
  // Runs on the logging thread, which is the loader: only the first "creating context" line
  // blocks, thanks to exchange, waiting up to 2000 × 5 ms = 10 s for the cancel request.
  bridge::SetLogObserver([&](std::string_view line) {
    if (line.rfind("engine: creating context", 0) == 0 && !reached.exchange(true)) {
      for (int i = 0; i < 2000 && !hooks::LoadCancelled(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  backend->SetLoadParams(kSmallCtx, 0);
  Status result;
  std::thread loader([&] { result = backend->LoadModel(zelto::testing::TestModel("ok")); });
  while (!reached.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  backend->Unload();
  loader.join();
  // Removed before the captured locals go out of scope.
  bridge::SetLogObserver(nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(ErrModelLoadCancelled)) << result.error().message();
  EXPECT_FALSE(backend->ActiveModelLoaded());
  EXPECT_EQ(backend->ActiveModelPath(), "");

  // The next load starts afresh.
  ASSERT_TRUE(backend->LoadModel(zelto::testing::TestModel("ok")).ok());
  EXPECT_TRUE(backend->ActiveModelLoaded());
}

}  // namespace
}  // namespace zelto::engine
