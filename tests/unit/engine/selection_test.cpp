// Provider selection, engine defaults and inference start-up decisions (no library
// needed: every case here fails before or without opening it).
#include <gtest/gtest.h>

#include "app/inference_start.h"
#include "engine/env.h"
#include "engine/init_from_env.h"
#include "util/env.h"

namespace zelto {
namespace {

// Records each name it sets and unsets them all in TearDown, so variables never carry over between
// tests. The names are string literals, so the stored pointers stay valid.
class EnvTest : public ::testing::Test {
 protected:
  void Set(const char* name, const char* value) {
    env::Set(name, value);
    names_.push_back(name);
  }
  void TearDown() override {
    for (const char* n : names_) env::Unset(n);
  }
  std::vector<const char*> names_;
};

using SelectionTest = EnvTest;

// The defaults are penalty 1.1 and window 64. Trimmed values are accepted and a window of 0 is
// allowed. Negative values or trailing characters fall back to the defaults.
TEST_F(SelectionTest, DefaultRepeatPenalty) {
  auto d = engine::DefaultRepeatPenalty();
  EXPECT_DOUBLE_EQ(d.penalty, 1.1);
  EXPECT_EQ(d.lastN, 64);
  Set("ZELTO_REPEAT_PENALTY", " 1.3 ");
  Set("ZELTO_REPEAT_LAST_N", "0");
  d = engine::DefaultRepeatPenalty();
  EXPECT_DOUBLE_EQ(d.penalty, 1.3);
  EXPECT_EQ(d.lastN, 0);
  Set("ZELTO_REPEAT_PENALTY", "-2");
  Set("ZELTO_REPEAT_LAST_N", "-5");
  d = engine::DefaultRepeatPenalty();
  EXPECT_DOUBLE_EQ(d.penalty, 1.1);
  EXPECT_EQ(d.lastN, 64);
  Set("ZELTO_REPEAT_PENALTY", "1.2x");
  EXPECT_DOUBLE_EQ(engine::DefaultRepeatPenalty().penalty, 1.1);
}

TEST_F(SelectionTest, EnvInt32AndSwitches) {
  // envInt32 trims the value and returns the fallback for trailing characters or numbers outside
  // the int32 range.
  EXPECT_EQ(engine::envInt32("ZELTO_TEST_INT", 7), 7);
  Set("ZELTO_TEST_INT", " -12 ");
  EXPECT_EQ(engine::envInt32("ZELTO_TEST_INT", 7), -12);
  Set("ZELTO_TEST_INT", "12abc");
  EXPECT_EQ(engine::envInt32("ZELTO_TEST_INT", 7), 7);
  Set("ZELTO_TEST_INT", "99999999999");
  EXPECT_EQ(engine::envInt32("ZELTO_TEST_INT", 7), 7);
  // Only "0", "false" and "no" turn the switch off, trimmed and ignoring case. Empty, "off" and
  // anything else leave it on.
  for (const char* off : {"0", "false", " FALSE ", "No"}) {
    Set("ZELTO_TEST_SWITCH", off);
    EXPECT_FALSE(engine::SwitchOnUnlessOff("ZELTO_TEST_SWITCH")) << off;
  }
  for (const char* on : {"", "1", "yes", "off"}) {
    Set("ZELTO_TEST_SWITCH", on);
    EXPECT_TRUE(engine::SwitchOnUnlessOff("ZELTO_TEST_SWITCH")) << on;
  }
}

TEST_F(SelectionTest, BackendChoiceAndLibraryErrors) {
  // The library path does not exist, so every local backend fails when opening it, and each error
  // prefix shows the path taken. A trimmed "CPU" still goes through vulkan_backend. Empty and
  // unknown names are tried with their own name in the message. "ollama" gives no provider and no
  // error.
  Set("ZELTO_LIB_PATH", "/nonexistent/libllama.so");
  struct Case {
    const char* backend;
    const char* prefix;  // empty: no provider and no error
  } cases[] = {
      {"  CPU ", "zelto/engine: init cpu backend: cpu_backend: vulkan_backend: open library: "
                 "bridge: LoadDLL \"/nonexistent/libllama.so\": "},
      {"Vulkan", "zelto/engine: init vulkan backend: vulkan_backend: open library: bridge: "
                 "LoadDLL"},
      {"", "zelto/engine: init  backend: vulkan_backend: open library:"},
      {"whatever", "zelto/engine: init whatever backend: vulkan_backend:"},
      {"ollama", ""},
  };
  for (const auto& c : cases) {
    Set("INFERENCE_BACKEND", c.backend);
    auto p = engine::InitFromEnv();
    if (std::string(c.prefix).empty()) {
      ASSERT_TRUE(p.ok()) << c.backend;
      // A null provider with an ok result is how a mode without a local engine reports itself.
      EXPECT_EQ(*p, nullptr);
    } else {
      ASSERT_FALSE(p.ok()) << c.backend;
      EXPECT_EQ(p.error().message().rfind(c.prefix, 0), 0u) << p.error().message();
    }
  }
}

using StartupTest = EnvTest;

TEST_F(StartupTest, NormalisedModeAndValidation) {
  // The value is trimmed and lowercased, and an empty value becomes "vulkan".
  Set("INFERENCE_BACKEND", "OpenRouter ");
  EXPECT_EQ(app::normalizedInferenceBackend(), "openrouter");
  Set("INFERENCE_BACKEND", "");
  EXPECT_EQ(app::normalizedInferenceBackend(), "vulkan");

  // With a blank model path and defer load off, a local backend fails validation. Either defer
  // load ("Yes") or a model path lets it pass.
  Set("ZELTO_MODEL_PATH", " ");
  Set("ZELTO_DEFER_MODEL_LOAD", "");
  Status st = app::validateInferenceConfig("vulkan");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("zelto: INFERENCE_BACKEND=vulkan but no .gguf was found "
                                       "and defer load is off.\n    Put a model in",
                                       0),
            0u);
  Set("ZELTO_DEFER_MODEL_LOAD", "Yes");
  EXPECT_TRUE(app::validateInferenceConfig("cpu").ok());
  Set("ZELTO_DEFER_MODEL_LOAD", "0");
  Set("ZELTO_MODEL_PATH", "m.gguf");
  EXPECT_TRUE(app::validateInferenceConfig("vulkan").ok());

  // openrouter needs a non-empty OPENROUTER_API_KEY, and the other listed modes pass without
  // checks. An unknown name fails with the list of allowed backends.
  Set("OPENROUTER_API_KEY", "");
  EXPECT_FALSE(app::validateInferenceConfig("openrouter").ok());
  Set("OPENROUTER_API_KEY", "k");
  EXPECT_TRUE(app::validateInferenceConfig("openrouter").ok());
  for (const char* m : {"ollama", "cloud", "remote", "anthropic", "off", "none"}) {
    EXPECT_TRUE(app::validateInferenceConfig(m).ok()) << m;
  }
  st = app::validateInferenceConfig("gpu");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "zelto: unknown INFERENCE_BACKEND=\"gpu\" — use vulkan, cpu, ollama, or openrouter");
}

TEST_F(StartupTest, OutcomesThatEndStartUp) {
  Status libErr(Error("bridge: LoadDLL \"x\": gone"));
  // A library error ends start-up for vulkan and for "remote", each with its own message. ollama
  // carries on despite it.
  Status st = app::logInferenceStartup("vulkan", nullptr, libErr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("zelto: local engine (vulkan) failed: bridge: LoadDLL", 0),
            0u);
  st = app::logInferenceStartup("remote", nullptr, libErr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "zelto: inference backend \"remote\" failed: bridge: LoadDLL \"x\": gone");
  EXPECT_TRUE(app::logInferenceStartup("ollama", nullptr, libErr).ok());
  EXPECT_TRUE(app::logInferenceStartup("ollama", nullptr, Status()).ok());
  EXPECT_TRUE(app::logInferenceStartup("none", nullptr, Status()).ok());

  // With no provider and no error, a local backend is fine only when defer load is on.
  Set("ZELTO_DEFER_MODEL_LOAD", "true");
  EXPECT_TRUE(app::logInferenceStartup("vulkan", nullptr, Status()).ok());
  Set("ZELTO_DEFER_MODEL_LOAD", "");
  st = app::logInferenceStartup("cpu", nullptr, Status());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("zelto: INFERENCE_BACKEND=cpu but no engine started", 0), 0u);
}

TEST_F(StartupTest, RemoteModeWithoutLibraryIsFatal) {
  Set("INFERENCE_BACKEND", "remote");
  Set("ZELTO_LIB_PATH", "/nonexistent/libllama.so");
  // Remote mode still tries to open the local library. When that fails, start-up fails with the
  // backend-named wrapper around the library error.
  auto p = app::startInferenceEngine();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message().rfind(
                "zelto: inference backend \"remote\" failed: zelto/engine: init remote backend: "
                "vulkan_backend: open library: bridge: LoadDLL",
                0),
            0u)
      << p.error().message();
}

}  // namespace
}  // namespace zelto
