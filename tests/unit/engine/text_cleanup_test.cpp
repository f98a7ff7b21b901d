/*
 * Table-driven checks of the text cleanup helpers: stripping stop markers, removing reasoning
 * blocks, the short-answer heuristic, splitting a completion into reasoning and answer, and
 * choosing stop strings from a chat template. Each test walks its case table and streams the input
 * after each expectation, so a failure names the case that broke.
 */
#include <gtest/gtest.h>

#include "engine/text_cleanup.h"

namespace zelto::engine {
namespace {

// Markers are removed anywhere in the text, repeated ones too, and a marker cut off at the very
// end ("<|im_end" or "<|im_end|") is removed like a whole one.
TEST(TextCleanup, StripStopSequences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Hello<|im_end|>", "Hello"},
      {"Hello<|im_end", "Hello"},
      {"Hello<|im_end|", "Hello"},
      {"a<end_of_turn>b<|end|>c<|eot_id|>d<|return|>", "abcd"},
      {"<|im_end|><|im_end|>x<|im_end|>", "x"},
      {"no markers", "no markers"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripStopSequences(c.in), c.want) << c.in;
}

// Closed think blocks are dropped. An opening tag or channel thought that never closes drops
// everything after it, so "x<|channel>thought never closed" keeps only "x". A closing tag with no
// opener stays as text. Surrounding whitespace and stop markers are trimmed.
TEST(TextCleanup, CleanOutput) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<think>b</think>c<think>d", "ac"},
      {"  <think>plan</think>\n\nOK<|im_end|> ", "OK"},
      {"<|channel>thought\nhmm<channel|>Answer", "Answer"},
      {"x<|channel>thought never closed", "x"},
      {"<think>a</think><think>b</think>both", "both"},
      {"</think>stray close", "</think>stray close"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanOutput(c.in), c.want) << c.in;
}

// The cases fix the limits. 64 bytes passes and 65 fails. Blank text and template markers fail.
// Eight bars fail when only one other byte follows but pass with four, and seven bars pass. A
// digit or at most eight words passes, while nine words without a digit fail.
TEST(TextCleanup, ShortAnswerOK) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"OK", true},
      {"  ok. ", true},
      {"Okay, here you go", true},
      {"", false},
      {"   \n", false},
      {"<|im_start|>assistant OK", false},
      {"|||||||| a", false},             // 8 bars, 1 other byte
      {"|||||||| abcd", true},           // enough other bytes; short reply
      {"||||||| a", true},               // only 7 bars
      {"The answer is 42", true},        // digit
      {"one two three four five six seven eight", true},      // 8 words
      {"one two three four five six seven eight nine", false},  // 9 words, no digit
      {std::string(65, 'x'), false},     // over 64 bytes
      {std::string(64, 'x'), true},
      {"Beautifully orchestrated marmalade whispers across velvet mountains while purple "
       "elephants dance beneath crystalline thunder",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortAnswerOK(c.text), c.ok) << "'" << c.text << "'";
}

// Both halves come back trimmed. The unterminated flag is set for an unclosed "<think>" and for a
// bare "</think>" with nothing after it, but not for empty input.
TEST(TextCleanup, SplitCompletionAnswer) {
  struct Case {
    std::string in, reasoning, answer;
    bool unterminated;
  } cases[] = {
      {"<think>plan</think>OK", "plan", "OK", false},
      {"<think> plan ", "plan", "", true},
      {"</think>\n OK", "", "OK", false},
      {"</think>", "", "", true},
      {"<|channel>thought x<channel|> y", "x", "y", false},
      {"<|channel|>analysis<|message|>why<|end|>ans", "why", "ans", false},
      {"<|start|>assistant<|channel|>final<|message|>Final", "", "Final", false},
      {"  just text ", "", "just text", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    CompletionSplit s = SplitCompletionAnswer(c.in);
    EXPECT_EQ(s.reasoning, c.reasoning) << c.in;
    EXPECT_EQ(s.answer, c.answer) << c.in;
    EXPECT_EQ(s.unterminated, c.unterminated) << c.in;
  }
}

// A template with the "<|turn>" form gives four strings led by "<turn|>". The "<|channel|>" form
// gives only "<|return|>", and any other template, including an empty one, gives the default four
// in a fixed order.
TEST(TextCleanup, StopStringsFollowTheTemplate) {
  auto gemma = StopStringsFor("<|turn>user ... <|channel>thought");
  EXPECT_EQ(gemma.size(), 4u);
  EXPECT_EQ(gemma[0], "<turn|>");
  auto channel = StopStringsFor("x<|channel|>y");
  ASSERT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel[0], "<|return|>");
  auto other = StopStringsFor("");
  // Copying into a vector of string_view compares contents and order, whatever container
  // StopStringsFor returns.
  EXPECT_EQ(std::vector<std::string_view>(other.begin(), other.end()),
            (std::vector<std::string_view>{"<end_of_turn>", "<|im_end|>", "<|end|>", "<|eot_id|>"}));
}

}  // namespace
}  // namespace zelto::engine
