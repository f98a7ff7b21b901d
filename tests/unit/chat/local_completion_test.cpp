// The local path over a fake provider: what prompt and limits reach the engine, and
// what the whole reply says.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "fake_provider.h"
#include "scoped_env.h"
#include "server/local_completion.h"
#include "server/router.h"
#include "support/temp_dir.h"

namespace zelto::server {
namespace {

using chat::testing::FakeProvider;
using chat::testing::PlainProvider;
using chat::testing::ScopedEnv;
using nlohmann::json;

// Each Run sets the provider, decodes the JSON body as a chat request and calls completions_local
// with a fixed id and creation time, then returns the filled response. The ScopedEnv members clear
// the thinking, prompt-format and token-limit settings for every test, so the host environment
// cannot change prompts or limits. The router r lives for the whole test, so a model loaded in one
// Run stays the default for the next.
class LocalCompletionTest : public ::testing::Test {
 protected:
  // Runs completions_local for `body` (a JSON request) and returns the response.
  net::Response Run(std::shared_ptr<engine::Provider> provider, const json& body, const std::string& label = "local",
                    httplib::Headers headers = {}) {
    r.provider = std::move(provider);
    net::Request req;
    req.method = "POST";
    req.headers = std::move(headers);
    net::Response res;
    net::RequestContext ctx;
    auto decoded = chat::DecodeChatRequest(body.dump());
    EXPECT_TRUE(decoded.ok());
    ChatCall call{req, res, ctx, "chatcmpl-1", 1700000000, label, std::move(*decoded)};
    completions_local(r, call, label);
    return res;
  }

  static json UserSays(const std::string& text) {
    return {{"messages", json::array({{{"role", "user"}, {"content", text}}})}};
  }

  ScopedEnv think_{"ZELTO_THINK", std::nullopt};
  ScopedEnv format_{"ZELTO_PROMPT_FORMAT", std::nullopt};
  ScopedEnv limit_{"ZELTO_THINKING_MAX_TOKENS", std::nullopt};
  router r;
};

TEST_F(LocalCompletionTest, WholeReplySplitsReasoningAndStripsStops) {
  auto p = std::make_shared<FakeProvider>();
  // The <think> tag is split across pieces, so the reasoning split must work on the joined text.
  // The trailing "<|im_end|>" is removed and the answer is trimmed, so "Answer " comes back as
  // "Answer".
  p->pieces = {"<th", "ink>\nplan\n</think>\n\n", "Answer ", "<|im_end|>"};
  p->facts = {11, 4, "length"};
  net::Response res = Run(p, UserSays("q"), "my-model");
  ASSERT_EQ(res.status, 200) << res.body;
  json reply = json::parse(res.body);
  EXPECT_EQ(reply["id"], "chatcmpl-1");
  EXPECT_EQ(reply["created"], 1700000000);
  EXPECT_EQ(reply["model"], "my-model");
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "Answer");
  EXPECT_EQ(reply["choices"][0]["message"]["reasoning_content"], "plan");
  EXPECT_EQ(reply["choices"][0]["finish_reason"], "length");
  // total_tokens is the sum of the provider's counts: 11 + 4 = 15.
  EXPECT_EQ(reply["usage"], json({{"prompt_tokens", 11}, {"completion_tokens", 4}, {"total_tokens", 15}}));
  EXPECT_EQ(p->LastPrompt(), "TEMPLATE:[user]q");
}

TEST_F(LocalCompletionTest, ThinkingOffSuffixes) {
  struct Case {
    const char* name;
    bool thinking, gemma4;
    std::optional<std::string> tmpl;
    std::string want;
  };
  // The third case's template already contains the Gemma empty thought channel, so no second copy
  // is appended even though the prompt does not end with it. A model that is not a thinking model
  // gets no suffix at all.
  const Case cases[] = {
      {"thinking model", true, false, "T:", "T:[user]q<think>\n\n</think>\n\n"},
      {"gemma 4 model", true, true, "G:", "G:[user]q<|channel>thought\n<channel|>"},
      {"gemma 4 prompt that already closed the channel", true, true, "<|channel>thought\n<channel|>",
       "<|channel>thought\n<channel|>[user]q"},
      {"not a thinking model", false, false, "P:", "P:[user]q"},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<FakeProvider>();
    p->thinking = c.thinking;
    p->gemma4 = c.gemma4;
    p->template_ = c.tmpl;
    json body = UserSays("q");
    body["think"] = false;
    ASSERT_EQ(Run(p, body).status, 200) << c.name;
    EXPECT_EQ(p->LastPrompt(), c.want) << c.name;
    EXPECT_EQ(p->lastMaxTokens, 0) << c.name;  // thinking off: the provider's own limit
  }
}

TEST_F(LocalCompletionTest, ThinkingModelGetsItsTokenLimitAndChatmlFallback) {
  auto p = std::make_shared<FakeProvider>();
  p->thinking = true;
  // With no template from the model, the prompt falls back to ChatML and ends with an open
  // assistant turn.
  p->template_ = std::nullopt;  // the model cannot format: ChatML
  json body = UserSays("hi");
  body["temperature"] = 0;
  ASSERT_EQ(Run(p, body).status, 200);
  EXPECT_EQ(p->LastPrompt(), "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
  // A thinking model with thinking on and no request limit gets the default of 512 new tokens.
  EXPECT_EQ(p->lastMaxTokens, 512);
  // A temperature of 0 from the request reaches the sampler as 0 and is not replaced by the
  // default.
  EXPECT_DOUBLE_EQ(p->lastParams.Temp, 0);
}

// With no model loaded, the request gets 503 before any generation.
TEST_F(LocalCompletionTest, NoModelLoadedAnswers503) {
  auto p = std::make_shared<FakeProvider>();
  p->loaded = false;
  net::Response res = Run(p, UserSays("q"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json::parse(res.body)["error"], "No model is loaded.");
}

TEST_F(LocalCompletionTest, NamedModelFileIsLoadedFirst) {
  zelto::testing::TempDir dir;
  const std::string file = (dir.path() / "Other.GGUF").string();
  std::ofstream(file) << "GGUF";
  auto p = std::make_shared<FakeProvider>();
  // The label is trimmed and names a model file, with an upper-case extension, so that file is
  // loaded before generating and becomes the router's default model.
  net::Response res = Run(p, UserSays("q"), " " + file + " ");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(p->loads.size(), 1u);
  EXPECT_EQ(p->loads[0], file);
  EXPECT_EQ(r.DefaultModel(), engine::DisplayModelPath(file));

  // A load failure that smells of memory carries the hint.
  p->loadError = Error("zelto/engine: GPU out of memory");
  res = Run(p, UserSays("q"), file);
  EXPECT_EQ(res.status, 500);
  json body = json::parse(res.body);
  EXPECT_EQ(body["error"], "zelto/engine: GPU out of memory");
  EXPECT_EQ(body["zelto_fix"]["label"], "Show smaller versions");

  // A missing file also gives 500, but the error names the path and carries no fix.
  res = Run(p, UserSays("q"), (dir.path() / "missing.gguf").string());
  EXPECT_EQ(res.status, 500);
  body = json::parse(res.body);
  EXPECT_EQ(body["error"], "model file not found: " + (dir.path() / "missing.gguf").string());
  EXPECT_FALSE(body.contains("zelto_fix"));
}

// A provider with only plain Generate still gets a reply: the pieces are joined, the finish reason
// is "stop" and usage is all zeros.
TEST_F(LocalCompletionTest, PlainGenerateGivesZeroUsageAndStop) {
  auto p = std::make_shared<PlainProvider>();
  net::Response res = Run(p, UserSays("q"));
  ASSERT_EQ(res.status, 200) << res.body;
  json reply = json::parse(res.body);
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "Hello there");
  EXPECT_EQ(reply["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(reply["usage"], json({{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}));
}

TEST_F(LocalCompletionTest, GenerationErrors) {
  auto p = std::make_shared<FakeProvider>();
  // A grammar-format error is the client's fault and gives 400; any other generation error gives
  // 500 with its message passed through.
  p->generationError = engine::ErrGrammarFormat;
  net::Response res = Run(p, UserSays("q"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body)["error"], "zelto/grammar: the format could not be read");
  p->generationError = Error("zelto/engine: decode failed");
  res = Run(p, UserSays("q"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body)["error"], "zelto/engine: decode failed");
}

}  // namespace
}  // namespace zelto::server
