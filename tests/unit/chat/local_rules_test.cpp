// The local path's small rules: thinking, token limits, sampling defaults, the client
// label, the request-log texts and the load-failure hint.
#include <gtest/gtest.h>

#include "fake_provider.h"
#include "scoped_env.h"
#include "server/hot_swap.h"
#include "server/local_completion.h"

namespace zelto::server {
namespace {

using chat::testing::ScopedEnv;
using chat::testing::FakeProvider;

// Think left as nullopt means the request does not choose, and MaxTokens 0 means the request sets
// no limit.
chat::oai_chat_request Request(std::optional<bool> think = std::nullopt, int maxTokens = 0) {
  chat::oai_chat_request req;
  req.Think = think;
  req.MaxTokens = maxTokens;
  return req;
}

// Thinking is on by default, and a request's think false turns it off.
TEST(LocalRules, ThinkingSwitch) {
  {
    ScopedEnv env("ZELTO_THINK", std::nullopt);
    EXPECT_TRUE(thinking_enabled(Request()));
    EXPECT_FALSE(thinking_enabled(Request(false)));
  }
  {
    // ZELTO_THINK is trimmed and read without case, so " FALSE " turns the default off; a
    // request's explicit true still wins over the setting.
    ScopedEnv env("ZELTO_THINK", " FALSE ");
    EXPECT_FALSE(thinking_enabled(Request()));
    EXPECT_TRUE(thinking_enabled(Request(true)));
  }
  {
    ScopedEnv env("ZELTO_THINK", "0");  // only "false" switches it off
    EXPECT_TRUE(thinking_enabled(Request()));
  }
}

// The order is: with thinking off or a model that is not a thinking model, the result is 0, which
// leaves the limit to the provider. Otherwise the request's own limit is used, then a positive
// whole-number ZELTO_THINKING_MAX_TOKENS, then 512. Zero, text or trailing junk in the setting
// falls back to 512.
TEST(LocalRules, TokenLimit) {
  ScopedEnv think("ZELTO_THINK", std::nullopt);
  FakeProvider thinker;
  thinker.thinking = true;
  FakeProvider plain;
  struct Case {
    const char* name;
    FakeProvider* provider;
    chat::oai_chat_request req;
    std::optional<std::string> env;
    int want;
  };
  const Case cases[] = {
      {"request limit wins", &thinker, Request(std::nullopt, 77), std::nullopt, 77},
      {"thinking model default", &thinker, Request(), std::nullopt, 512},
      {"setting", &thinker, Request(), "2048", 2048},
      {"setting not a number", &thinker, Request(), "abc", 512},
      {"setting zero", &thinker, Request(), "0", 512},
      {"setting with junk", &thinker, Request(), "12x", 512},
      {"thinking off", &thinker, Request(false), "2048", 0},
      {"not a thinking model", &plain, Request(), "2048", 0},
  };
  // Each case sets or clears ZELTO_THINKING_MAX_TOKENS only for its own pass.
  for (const auto& c : cases) {
    ScopedEnv env("ZELTO_THINKING_MAX_TOKENS", c.env);
    EXPECT_EQ(effectiveLocalMaxTokens(c.provider, c.req), c.want) << c.name;
  }
}

// With the repeat settings cleared, an empty request gets temperature 0.7, top-p 0.9, repeat
// penalty 1.1 and a window of 64. Values given in the request replace these, including a
// temperature of 0.
TEST(LocalRules, SamplerDefaultsAndZeroTemperature) {
  ScopedEnv penalty("ZELTO_REPEAT_PENALTY", std::nullopt);
  ScopedEnv window("ZELTO_REPEAT_LAST_N", std::nullopt);
  chat::oai_chat_request req;
  engine::SamplerParams p = sampler_params(req);
  EXPECT_DOUBLE_EQ(p.Temp, 0.7);
  EXPECT_DOUBLE_EQ(p.TopP, 0.9);
  EXPECT_DOUBLE_EQ(p.RepeatPenalty, 1.1);
  EXPECT_EQ(p.RepeatLastN, 64);
  req.Temperature = 0;
  req.TopP = 1;
  req.RepeatPenalty = 1.3;
  p = sampler_params(req);
  EXPECT_DOUBLE_EQ(p.Temp, 0);
  EXPECT_DOUBLE_EQ(p.TopP, 1);
  EXPECT_DOUBLE_EQ(p.RepeatPenalty, 1.3);
}

// The first text is trimmed and cut to 48 characters, so 60 c's become 48. When it is blank, the
// trimmed second text (the user agent) is used; when both are empty, the label is empty.
TEST(LocalRules, ClientLabel) {
  const std::string sixty(60, 'c');
  EXPECT_EQ(generationClientLabel(sixty, "ua"), std::string(48, 'c'));
  EXPECT_EQ(generationClientLabel("  my tool ", "ua"), "my tool");
  EXPECT_EQ(generationClientLabel("   ", " curl/8.0 "), "curl/8.0");
  EXPECT_EQ(generationClientLabel("", ""), "");
}

// No texts are made when both token counts are zero. The third argument gives the output speed, so
// 29.96 prints as "30.0 tok/s". With no output tokens, the second argument gives the prompt speed,
// so 480.26 prints as "480.3 tok/s (prompt)". With both speeds zero, the speed text is empty.
TEST(LocalRules, RequestLogTexts) {
  EXPECT_FALSE(localGenUsageTexts({0, 0, "stop"}, 100, 30));
  auto t = localGenUsageTexts({1000, 120, "stop"}, 500, 29.96);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tokens, "1000 in / 120 out");
  EXPECT_EQ(t->speed, "30.0 tok/s");
  t = localGenUsageTexts({12, 0, "stop"}, 480.26, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->speed, "480.3 tok/s (prompt)");
  t = localGenUsageTexts({12, 3, "length"}, 0, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->speed, "");
}

// Load errors that point to memory or model size (a NULL load result, out of memory, VRAM, too
// big) get the hint. A missing file or a missing path does not.
TEST(LocalRules, LoadFailureHint) {
  const std::pair<const char*, bool> cases[] = {
      {"llama_load_model_from_file returned NULL for \"x\" — check model path and VRAM", true},
      {"zelto/engine: GPU out of memory", true},
      {"not enough VRAM", true},
      {"model too big for this card", true},
      {"model file not found: /m/x.gguf", false},
      {"model_path required", false},
  };
  for (const auto& [message, hinted] : cases) {
    std::optional<zeltoFix> fix = zeltoFixForLocalLoad(Error(message));
    ASSERT_EQ(fix.has_value(), hinted) << message;
    if (!fix) continue;
    EXPECT_EQ(fix->Label, "Show smaller versions");
    EXPECT_EQ(fix->Action, "discover_smaller");
    // The fix's Detail holds the error message exactly as given.
    EXPECT_EQ(fix->Detail, message);  // unchanged, not lower-cased
  }
}

}  // namespace
}  // namespace zelto::server
