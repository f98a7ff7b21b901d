/*
 * Tests how chat messages become a local model prompt. build_local_prompt lets the provider's chat
 * formatter decide unless ZELTO_PROMPT_FORMAT forces the chatml, alpaca or llama2 layout, and
 * falls back to format_chatml when the provider declines or is null. split_messages gathers the
 * system and user text that the alpaca and llama2 layouts need. injectZeltoDefaultSystemPrompt
 * decides from the client name and the messages whether a default system prompt is added. A fake
 * provider records the messages it was asked to format.
 */
#include "chat/prompt.h"

#include <gtest/gtest.h>

#include "engine/provider.h"
#include "scoped_env.h"

namespace zelto::chat {
namespace {

using bridge::ChatMessage;
using testing::ScopedEnv;

// A provider whose only skill is formatting chats (or declining to).
class FormattingProvider : public engine::Provider, public engine::ChatFormatter {
 public:
  // reply_ is what FormatChat hands back; std::nullopt stands for a provider that declines, so the
  // caller has to fall back to ChatML.
  explicit FormattingProvider(std::optional<std::string> reply) : reply_(std::move(reply)) {}
  std::string Backend() const override { return "fake"; }
  Result<engine::PieceStream> Generate(const CancelToken&, std::vector<int32_t>) override {
    return Error("unused");
  }
  Status LoadModel(const std::string&) override { return Status::Ok(); }
  engine::Prediction Predict(const CancelToken&, const std::string&) override { return {}; }
  Result<std::vector<int32_t>> Tokenize(const std::string&) override { return Error("unused"); }
  void Unload() override {}
  std::optional<std::string> FormatChat(const std::vector<ChatMessage>& messages) override {
    // Keeps the exact messages passed in, so a test can check that every role, including the
    // assistant turn, reaches the formatter unchanged.
    seen = messages;
    return reply_;
  }
  std::vector<ChatMessage> seen;

 private:
  std::optional<std::string> reply_;
};

// Two system turns and an assistant turn between the user turns. split_messages therefore yields
// system "a\nb" and user "q1\nq2" and drops "r1", while the formatter must still see all five.
const Messages kConversation = {
    {"system", "a"}, {"user", "q1"}, {"assistant", "r1"}, {"system", "b"}, {"user", "q2"}};

TEST(Prompt, ModelTemplateDecidesByDefault) {
  // Clears the variable for this scope only, so the default path is tested whatever the
  // surrounding environment holds.
  ScopedEnv env("ZELTO_PROMPT_FORMAT", std::nullopt);
  FormattingProvider formats("MODEL PROMPT");
  EXPECT_EQ(build_local_prompt(&formats, kConversation), "MODEL PROMPT");
  ASSERT_EQ(formats.seen.size(), kConversation.size());
  EXPECT_EQ(formats.seen[2].Role, "assistant");
  EXPECT_EQ(formats.seen[2].Content, "r1");

  FormattingProvider declines(std::nullopt);
  // A declining provider and a null provider give the same result: the plain ChatML rendering.
  EXPECT_EQ(build_local_prompt(&declines, {{"user", "hi"}}), format_chatml({{"user", "hi"}}));
  EXPECT_EQ(build_local_prompt(nullptr, {{"user", "hi"}}), format_chatml({{"user", "hi"}}));
}

TEST(Prompt, ForcedFormatsOverrideTheModel) {
  FormattingProvider formats("MODEL PROMPT");
  const Messages convo = {{"user", "hi"}};
  // The value is trimmed and compared without case, so " ChatML " and "ALPACA" both select a
  // layout. Alpaca and llama2 leave empty slots where there is no system text. An empty or unknown
  // value keeps the model's template.
  const std::pair<const char*, std::string> cases[] = {
      {" ChatML ", "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n"},
      {"ALPACA", "### Instruction:\n\n\n### Input:\nhi\n\n### Response:"},
      {"llama2", "[INST] <<SYS>>\n\n<</SYS>>\n\nhi [/INST]"},
      {"mistral", "MODEL PROMPT"},  // unknown value: the model's own template
      {"", "MODEL PROMPT"},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("ZELTO_PROMPT_FORMAT", value);
    EXPECT_EQ(build_local_prompt(&formats, convo), want) << "'" << value << "'";
  }
}

TEST(Prompt, ChatmlKeepsEveryRole) {
  EXPECT_EQ(format_chatml({{"user", "hi"}}), "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
  // Roles are written as given, even "Tool". An empty assistant turn still gets its own closed
  // block, and an assistant header is always appended, so an empty list gives just that header.
  EXPECT_EQ(format_chatml({{"Tool", "x"}, {"assistant", ""}}),
            "<|im_start|>Tool\nx<|im_end|>\n<|im_start|>assistant\n<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(format_chatml({}), "<|im_start|>assistant\n");
}

TEST(Prompt, SplitKeepsOnlySystemAndUserInOrder) {
  SplitMessages parts = split_messages(kConversation);
  EXPECT_EQ(parts.system, "a\nb");
  EXPECT_EQ(parts.user, "q1\nq2");
  EXPECT_EQ(format_local_prompt("alpaca", split_messages({{"system", "a"}, {"system", "b"}, {"user", "q"}})),
            "### Instruction:\na\nb\n\n### Input:\nq\n\n### Response:");
  EXPECT_EQ(format_local_prompt("llama2", parts), "[INST] <<SYS>>\na\nb\n<</SYS>>\n\nq1\nq2 [/INST]");
  // Role names compare exactly: "System" is neither system text nor user text.
  parts = split_messages({{"System", "s"}, {"user", "u"}});
  EXPECT_EQ(parts.system, "");
  EXPECT_EQ(parts.user, "u");
}

TEST(Prompt, DefaultSystemPromptRule) {
  struct Case {
    const char* client;
    Messages messages;
    bool want;
  };
  // The client name must equal "Zelto Test" after trimming, ignoring case. A lowercase "system"
  // message or an empty message list stops the injection; "System" does not count as system.
  const Case cases[] = {
      {"Zelto Test", {{"user", "hi"}}, true},
      {"  zelto TEST ", {{"user", "hi"}, {"System", "capital S is not system"}}, true},
      {"Zelto Test", {{"system", "s"}, {"user", "hi"}}, false},
      {"Zelto Test", {}, false},
      {"Zelto Tester", {{"user", "hi"}}, false},
      {"", {{"user", "hi"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(injectZeltoDefaultSystemPrompt(c.client, c.messages), c.want) << "'" << c.client << "'";
  }
}

}  // namespace
}  // namespace zelto::chat
