/*
 * Tests the Gemma 4 chat-template helpers: how a Gemma 4 or thinking template is recognised, how
 * message roles map to turn roles, how a prompt is built from messages, and how the thinking-off
 * suffixes are added.
 */
#include "engine/chat_template.h"

#include <gtest/gtest.h>

namespace zelto::engine {
namespace {

using bridge::ChatMessage;

// Both the turn marker and the thought-channel marker must appear for a template to count as Gemma
// 4.
TEST(Gemma4Template, RecognisedOnlyWithBothMarkers) {
  EXPECT_TRUE(IsGemma4ChatTemplate("{{ '<|turn>' + role }} ... <|channel>thought"));
  EXPECT_FALSE(IsGemma4ChatTemplate("{{ '<|turn>' + role }}"));  // goes through the library
  EXPECT_FALSE(IsGemma4ChatTemplate("<|channel>thought only"));
  EXPECT_FALSE(IsGemma4ChatTemplate(""));
}

TEST(Gemma4Template, ThinkingModels) {
  // Either a <think> tag or the Gemma thought channel marks a thinking template.
  EXPECT_TRUE(IsThinkingChatTemplate("{% if x %}<think>{% endif %}"));
  EXPECT_TRUE(IsThinkingChatTemplate("<|turn>user <|channel>thought"));
  EXPECT_FALSE(IsThinkingChatTemplate("<|im_start|>{{ role }}"));
  EXPECT_FALSE(IsThinkingChatTemplate(""));
}

// Roles are trimmed and compared without case. assistant becomes model and developer becomes
// system; other roles come back in lower case, and an empty role stays empty.
TEST(Gemma4Template, TurnRoles) {
  const std::pair<const char*, const char*> cases[] = {
      {"assistant", "model"}, {"  ASSISTANT ", "model"}, {"Developer", "system"},
      {"DEVELOPER", "system"}, {"system", "system"},    {" User", "user"},
      {"tool", "tool"},        {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gemma4TurnRole(in), want) << "'" << in << "'";
}

// Message text is trimmed. With the second argument true, a model turn is opened at the end. When
// the third argument is false, that turn also gets the empty thought channel; with no model turn
// opened, nothing is appended.
TEST(Gemma4Template, FormatsTurnsInOrder) {
  std::vector<ChatMessage> msgs = {{"system", "Be brief."}, {"user", " Hi there \n"}};
  EXPECT_EQ(FormatGemma4Chat(msgs, true, false),
            "<|turn>system\nBe brief.<turn|>\n"
            "<|turn>user\nHi there<turn|>\n"
            "<|turn>model\n<|channel>thought\n<channel|>");
  EXPECT_EQ(FormatGemma4Chat(msgs, true, true),
            "<|turn>system\nBe brief.<turn|>\n<|turn>user\nHi there<turn|>\n<|turn>model\n");
  EXPECT_EQ(FormatGemma4Chat(msgs, false, false),
            "<|turn>system\nBe brief.<turn|>\n<|turn>user\nHi there<turn|>\n");
}

// Messages that are empty after trimming produce no turn at all, and the role "Assistant" still
// maps to model.
TEST(Gemma4Template, BlankMessagesDisappear) {
  std::vector<ChatMessage> msgs = {{"system", "   "}, {"Assistant", "earlier"}, {"user", "\n"}};
  EXPECT_EQ(FormatGemma4Chat(msgs, false, true), "<|turn>model\nearlier<turn|>\n");
}

// The plain suffix is an empty think block; the Gemma suffix is the empty thought channel.
TEST(ThinkingSuffixes, AppendOnce) {
  EXPECT_EQ(AppendThinkingDisabled("P"), "P<think>\n\n</think>\n\n");
  EXPECT_EQ(AppendGemmaThinkingDisabled("P"), "P<|channel>thought\n<channel|>");
  // A Gemma 4 prompt made with thinking off already holds the empty channel.
  std::string prompt = FormatGemma4Chat({{"user", "q"}}, true, false);
  // The Gemma suffix is not added a second time to a prompt that already holds it.
  EXPECT_EQ(AppendGemmaThinkingDisabled(prompt), prompt);
}

}  // namespace
}  // namespace zelto::engine
