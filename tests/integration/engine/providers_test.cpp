// Provider selection and the check paths of other chat formats, on the real library.
#include <gtest/gtest.h>

#include "engine/cpu_backend.h"
#include "engine/init_from_env.h"
#include "engine_fixture.h"
#include "support/test_models.h"
#include "util/env.h"

namespace zelto::engine {
namespace {

using testing::LogCapture;
using testing::NewBackend;

// Sets environment variables and unsets every one it set when destroyed. Only the pointers are
// stored, so the names must outlive the scope; the literals used here do.
class EnvScope {
 public:
  void Set(const char* name, const char* value) {
    env::Set(name, value);
    names_.push_back(name);
  }
  ~EnvScope() {
    for (const char* n : names_) env::Unset(n);
  }

 private:
  std::vector<const char*> names_;
};

// The same library path that NewBackend uses.
const std::string kLib = std::string(ZELTO_TEST_BIN_DIR) + "/libllama.so";

// An empty INFERENCE_BACKEND gives the vulkan provider. The unparsable layer count "abc" gives -1,
// and " 8192" with a leading space is rejected in favour of 16384. In the second round, " 12 " is
// accepted despite its padding.
TEST(Selection, EnvironmentShapesTheGpuProvider) {
  EnvScope e;
  e.Set("ZELTO_LIB_PATH", kLib.c_str());
  e.Set("INFERENCE_BACKEND", "");
  e.Set("ZELTO_GPU_LAYERS", "abc");
  e.Set("ZELTO_CTX_SIZE", " 8192");
  auto p = InitFromEnv();
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_NE(*p, nullptr);
  EXPECT_EQ((*p)->Backend(), "vulkan");
  // Layer and context settings are read through the GpuLayerReader interface the provider is
  // expected to implement.
  auto* layers = dynamic_cast<GpuLayerReader*>(p->get());
  ASSERT_NE(layers, nullptr);
  EXPECT_EQ(layers->ActiveGPULayers(), -1);
  EXPECT_EQ(layers->ActiveCtxSize(), 16384u) << "a padded context size is not accepted";

  e.Set("ZELTO_CTX_SIZE", "4096");
  e.Set("ZELTO_GPU_LAYERS", " 12 ");
  p = InitFromEnv();
  ASSERT_TRUE(p.ok());
  layers = dynamic_cast<GpuLayerReader*>(p->get());
  EXPECT_EQ(layers->ActiveGPULayers(), 12);
  EXPECT_EQ(layers->ActiveCtxSize(), 4096u);
}

TEST(Selection, ProcessorProviderForwardsAndReportsItsModel) {
  EnvScope e;
  e.Set("ZELTO_LIB_PATH", kLib.c_str());
  // The padded, upper-case value is expected to select the CPU provider.
  e.Set("INFERENCE_BACKEND", " CPU ");
  auto p = InitFromEnv();
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto* cpu = dynamic_cast<CPUBackend*>(p->get());
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->Backend(), "cpu");
  // 33 layers are requested, yet the provider reports 0.
  cpu->SetLoadParams(1024, 33);
  EXPECT_EQ(cpu->ActiveGPULayers(), 0) << "the processor provider never asks for GPU layers";
  const std::string model = zelto::testing::TestModel("script");
  ASSERT_TRUE(cpu->LoadModel(model).ok());
  EXPECT_TRUE(cpu->ActiveModelLoaded());
  EXPECT_TRUE(*SameModelFile(cpu, model));
  auto prompt = cpu->FormatChat({{"user", "Hi"}});
  ASSERT_TRUE(prompt);
  // PredictWithLimit takes no sampler parameters, and a limit of 0 lets the script model finish
  // its reply.
  Prediction out = cpu->PredictWithLimit(CancelToken(), *prompt, 0);
  ASSERT_TRUE(out.status.ok());
  EXPECT_EQ(out.text, zelto::testing::kScriptReply);
  cpu->Unload();
  EXPECT_FALSE(cpu->ActiveModelLoaded());
}

// The check formats its question in each model's own way: the library template,
// an empty think block for a thinking model, and the engine's own Gemma 4 turns.
TEST(Check, PassesForEveryChatFormat) {
  // Each variant with the thinking and Gemma 4 flags its load is expected to report.
  struct Case {
    const char* variant;
    bool thinking, gemma4;
  } cases[] = {{"ok", false, false}, {"think", true, false}, {"gemma4", true, true}};
  for (const auto& c : cases) {
    // A fresh backend per case, so each load starts from nothing.
    auto backend = NewBackend();
    ASSERT_NE(backend, nullptr);
    LogCapture log;
    backend->SetLoadParams(1024, 0);
    Status st = backend->LoadModel(zelto::testing::TestModel(c.variant));
    ASSERT_TRUE(st.ok()) << c.variant << ": " << st.error().message();
    EXPECT_TRUE(log.Has("zelto/engine: context 1024 passed short-answer check")) << c.variant;
    EXPECT_EQ(backend->IsThinkingModel(), c.thinking) << c.variant;
    EXPECT_EQ(backend->UsesGemma4Format(), c.gemma4) << c.variant;
  }
}

TEST(Check, ThinkingReplyIsCleanedByPredict) {
  auto backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  backend->SetLoadParams(1024, 0);
  ASSERT_TRUE(backend->LoadModel(zelto::testing::TestModel("think")).ok());
  auto prompt = backend->FormatChat({{"user", "Hi"}});
  ASSERT_TRUE(prompt);
  SamplerParams greedy;
  greedy.Temp = 0;
  Prediction out = backend->PredictWith(CancelToken(), *prompt, 0, greedy);
  ASSERT_TRUE(out.status.ok());
  // Only the answer is expected, with the thinking part removed by PredictWith.
  EXPECT_EQ(out.text, zelto::testing::kThinkAnswer);
}

TEST(Check, CancelledPredictionKeepsItsTextAndSaysSo) {
  auto backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  backend->SetLoadParams(1024, 0);
  ASSERT_TRUE(backend->LoadModel(zelto::testing::TestModel("endless")).ok());
  auto prompt = backend->FormatChat({{"user", "Go"}});
  ASSERT_TRUE(prompt);
  CancelToken cancel;
  int polls = 0;
  // The probe reports a cancel from its 31st poll on, so generation stops partway through the
  // endless reply.
  cancel.SetProbe([&polls] { return ++polls > 30; });
  Prediction out = backend->PredictWith(cancel, *prompt, 0, SamplerParams{});
  ASSERT_FALSE(out.status.ok());
  EXPECT_TRUE(out.status.error().Is(ErrGenerationCancelled));
  // The text produced before the cancel is kept alongside the cancelled status.
  EXPECT_FALSE(out.text.empty());
}

}  // namespace
}  // namespace zelto::engine
