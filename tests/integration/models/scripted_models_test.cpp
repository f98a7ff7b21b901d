// The small generated models reply their scripts, token by token, through libllama.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>

#include "llama_runner.h"
#include "support/test_models.h"

namespace zelto::testing {
namespace {

// The same user text as kUser, already wrapped in ChatML with the assistant turn opened, so it
// does not depend on any template.
const char kUser[] = "Reply with the word OK only.";
const char kFixedChatMlPrompt[] =
    "<|im_start|>user\nReply with the word OK only.<|im_end|>\n<|im_start|>assistant\n";

// Escapes newlines so failure messages about prompts and pieces stay on one line.
std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Renders each token as its id followed by its quoted piece, for example 42'OK' followed by a
// space, so mismatched replies can be compared by eye.
std::string Describe(const LlamaRunner& r, const std::vector<llama_token>& tokens) {
  std::ostringstream out;
  for (llama_token t : tokens) out << t << "'" << Printable(r.Piece(t)) << "' ";
  return out.str();
}

// The reply tokens of `text` followed by the end-of-turn token `end`.
std::vector<llama_token> Expected(const LlamaRunner& r, const std::string& text, const std::string& end) {
  // No beginning-of-text token is added, because the reply continues a prompt that already has
  // one. The end marker, such as "<|im_end|>", is parsed as a special token, so it becomes a
  // single token.
  std::vector<llama_token> tokens = r.Tokenize(text, /*add_special=*/false);
  std::vector<llama_token> end_tokens = r.Tokenize(end, /*add_special=*/false);
  tokens.insert(tokens.end(), end_tokens.begin(), end_tokens.end());
  return tokens;
}

void ExpectReply(const LlamaRunner& r, const std::string& prompt, const std::string& text,
                 const std::string& end) {
  // A cap of 64 tokens is more than any script here needs. A reply that has not ended by then
  // fails the ended check.
  Reply reply = r.Generate(prompt, 64);
  const std::vector<llama_token> want = Expected(r, text, end);
  EXPECT_EQ(reply.tokens, want) << "prompt " << Printable(prompt) << "\n got  " << Describe(r, reply.tokens)
                                << "\n want " << Describe(r, want);
  EXPECT_TRUE(reply.ended);
  // The text excludes the end-of-turn piece, so it must equal the script exactly.
  EXPECT_EQ(reply.text, text);
}

// The prompt shapes the engine produces for a ChatML model: its template with one or
// more messages (earlier replies included), and the fixed fallback prompt.
std::vector<std::string> ChatMlPrompts(const LlamaRunner& r, const std::string& earlier_reply) {
  std::vector<std::string> prompts;
  for (const auto& chat : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"user", kUser}},
           {{"system", "You are terse."}, {"user", "Hello there"}},
           {{"user", "Say it"}, {"assistant", earlier_reply}, {"user", "Again"}},
       }) {
    std::optional<std::string> p = r.ApplyTemplate(chat, /*add_assistant=*/true);
    // A chat that fails to format is reported here and left out, so the remaining prompt shapes
    // are still checked.
    EXPECT_TRUE(p.has_value());
    if (p) prompts.push_back(*p);
  }
  prompts.push_back(kFixedChatMlPrompt);
  return prompts;
}

TEST(ScriptedModels, ChatMlVariantsReplyTheirScriptToEveryPromptShape) {
  struct Case {
    const char* variant;
    const char* reply;
  };
  for (const Case& c : {Case{"ok", kOkReply}, Case{"ok-large", kOkReply}, Case{"script", kScriptReply}, Case{"think", kThinkReply},
                        Case{"nonsense", kNonsenseReply}}) {
    SCOPED_TRACE(c.variant);
    LlamaRunner r(TestModel(c.variant));
    ASSERT_TRUE(r.ok());
    // These variants load as "llama", unlike the generator's "qwen2" random-weight model.
    EXPECT_EQ(r.Meta("general.architecture"), "llama");
    for (const std::string& prompt : ChatMlPrompts(r, c.reply)) ExpectReply(r, prompt, c.reply, "<|im_end|>");
  }
}

TEST(ScriptedModels, SamplingAtUsualTemperatureGivesTheSameReply) {
  for (const char* variant : {"script", "think"}) {
    SCOPED_TRACE(variant);
    LlamaRunner r(TestModel(variant));
    ASSERT_TRUE(r.ok());
    const Reply greedy = r.Generate(kFixedChatMlPrompt, 64);
    ASSERT_TRUE(greedy.ended);
    // Six seeds at two temperatures give twelve sampled runs, and every one must match the greedy
    // tokens.
    for (uint32_t seed = 1; seed <= 6; seed++) {
      for (float temperature : {0.7f, 1.0f}) {
        Reply sampled = r.Generate(kFixedChatMlPrompt, 64, temperature, seed);
        EXPECT_EQ(sampled.tokens, greedy.tokens) << "seed " << seed << " temperature " << temperature;
      }
    }
  }
}

TEST(ScriptedModels, ThinkModelAnswersAtOnceWhenThinkingIsSwitchedOff) {
  LlamaRunner r(TestModel("think"));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.ChatTemplate().find("<think>"), std::string::npos);
  // The engine appends an empty reasoning block to switch thinking off.
  for (const std::string& prompt : ChatMlPrompts(r, kThinkReply)) {
    // Appending an empty reasoning block means the model must skip straight to the answer.
    ExpectReply(r, prompt + "<think>\n\n</think>\n\n", kThinkAnswer, "<|im_end|>");
  }
  // With thinking on, the reasoning sits between the tags and the answer follows.
  Reply full = r.Generate(kFixedChatMlPrompt, 64);
  const size_t close = full.text.find("</think>");
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(full.text.substr(0, 8), "<think>\n");
  // "<think>\n" fills the first 8 characters, and one character before "</think>" is excluded. The
  // answer starts 10 characters past close: the 8 of the tag plus 2 more. For example, with close
  // at 20 the reasoning is characters 8 to 18, and the answer starts at 30.
  EXPECT_EQ(full.text.substr(8, close - 9), kThinkReasoning);
  EXPECT_EQ(full.text.substr(close + 10), kThinkAnswer);
}

TEST(ScriptedModels, EndlessModelNeverEndsItsTurn) {
  LlamaRunner r(TestModel("endless"));
  ASSERT_TRUE(r.ok());
  const int kTokens = 300;
  Reply reply = r.Generate(kFixedChatMlPrompt, kTokens);
  EXPECT_FALSE(reply.ended);
  EXPECT_EQ(reply.tokens.size(), static_cast<size_t>(kTokens));
  const size_t cycle_tokens = r.Tokenize(kEndlessCycle, false).size();
  // The cycle's token count must divide 300 so the expected text is whole cycles. For example, a
  // 5-token cycle repeats 60 times.
  ASSERT_EQ(kTokens % cycle_tokens, 0u);
  std::string want;
  for (size_t i = 0; i < kTokens / cycle_tokens; i++) want += kEndlessCycle;
  EXPECT_EQ(reply.text, want);
}

TEST(ScriptedModels, NonsenseReplyCannotPassAShortAnswerCheck) {
  LlamaRunner r(TestModel("nonsense"));
  ASSERT_TRUE(r.ok());
  // The cap of 96 tokens leaves room for this longer reply to reach its end marker.
  Reply reply = r.Generate(kFixedChatMlPrompt, 96);
  ASSERT_TRUE(reply.ended);
  std::string lower = reply.text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(lower.find("ok"), std::string::npos);
  EXPECT_TRUE(std::none_of(lower.begin(), lower.end(), [](unsigned char c) { return std::isdigit(c); }));
  EXPECT_GT(reply.text.size(), 64u);
  std::istringstream words(reply.text);
  // Each check targets one way a short answer could pass: no "ok" in any case, no digits, more
  // than 64 characters and at least nine whitespace-separated words.
  EXPECT_GE(std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()), 9);
}

TEST(ScriptedModels, Gemma4ModelRepliesAfterEngineFormattedTurns) {
  LlamaRunner r(TestModel("gemma4"));
  ASSERT_TRUE(r.ok());
  const std::string tmpl = r.ChatTemplate();
  EXPECT_NE(tmpl.find("<|turn>"), std::string::npos);
  EXPECT_NE(tmpl.find("<|channel>thought"), std::string::npos);
  // The library has no built-in format for these turns; the engine writes them itself.
  EXPECT_FALSE(r.ApplyTemplate({{"user", kUser}}, true).has_value());
  // The system and user turns are written by hand, as the engine does, because ApplyTemplate
  // cannot produce them.
  const std::string turns = "<|turn>system\nYou are terse.<turn|>\n<|turn>user\n" + std::string(kUser) + "<turn|>\n";
  for (const std::string& prompt : {turns + "<|turn>model\n<|channel>thought\n<channel|>",  // thinking off
                                    turns + "<|turn>model\n"}) {                               // thinking on
    ExpectReply(r, prompt, kGemma4Reply, "<turn|>");
  }
}

TEST(ScriptedModels, ExtraBlocksPassTheReplyThrough) {
  LlamaRunner r(TestModelWithBlocks("script", 4));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(llama_model_n_layer(r.model()), 4);
  // The layer count is checked through the API and the metadata, before the reply shows that the
  // extra blocks leave the script intact.
  EXPECT_EQ(r.Meta("llama.block_count"), "4");
  ExpectReply(r, kFixedChatMlPrompt, kScriptReply, "<|im_end|>");
}

TEST(ScriptedModels, CustomScriptModelRepliesTheGivenText) {
  const std::string text = "Zebras graze quietly near the river at dawn.";
  LlamaRunner r(TestScriptModel(text));
  ASSERT_TRUE(r.ok());
  ExpectReply(r, kFixedChatMlPrompt, text, "<|im_end|>");
}

}  // namespace
}  // namespace zelto::testing
