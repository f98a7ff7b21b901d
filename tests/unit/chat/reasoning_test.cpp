/*
 * Tests how a model reply is split into reasoning and answer text, both streamed through
 * reasoning_splitter's Push and Flush and all at once through split_reasoning. Recognised sections
 * are <think>…</think>, <|channel>thought…<channel|> and the <|channel|>analysis<|message|> form;
 * first_open_tag reports whichever opener appears first and the close tag it expects. The
 * streaming tests require the splitter to hold back a possible partial tag until the next piece or
 * Flush decides it. They also require the released totals to be the same wherever the input is
 * cut.
 */
#include "chat/reasoning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::chat {
namespace {

// Feeds the pieces through one splitter and concatenates everything it releases.
ReasoningParts Stream(const std::vector<std::string>& pieces, std::vector<ReasoningParts>* steps = nullptr) {
  reasoning_splitter s;
  ReasoningParts all;
  auto add = [&](const ReasoningParts& p) {
    all.reasoning += p.reasoning;
    all.answer += p.answer;
    // Each release is recorded on its own, so a test can check that no single release ever
    // contains a partial tag.
    if (steps) steps->push_back(p);
  };
  for (const auto& piece : pieces) add(s.Push(piece));
  // Flush releases text still held back as a possible tag, such as a trailing "<"; without this
  // call that tail would be lost.
  add(s.Flush());
  return all;
}

TEST(ReasoningSplitter, TagsCutAcrossPieces) {
  std::vector<ReasoningParts> steps;
  // Both tags are split mid-name. The newline after <think> and the blank line after </think> are
  // dropped, leaving "plan" and "Answer".
  ReasoningParts got = Stream({"<th", "ink>\nplan", "</thi", "nk>\n\nAnswer"}, &steps);
  EXPECT_EQ(got.reasoning, "plan");
  EXPECT_EQ(got.answer, "Answer");
  for (const auto& step : steps) {
    // No release may contain '<', which shows that partial tags are held back rather than emitted
    // early.
    EXPECT_EQ(step.reasoning.find('<'), std::string::npos) << step.reasoning;
    EXPECT_EQ(step.answer.find('<'), std::string::npos) << step.answer;
  }
}

TEST(ReasoningSplitter, LoneAngleBracketWaitsForNextPieceOrFlush) {
  reasoning_splitter s;
  // A trailing "<" could start a tag, so only "a " is released. Flush then emits "<" as answer
  // text because no section is open.
  ReasoningParts first = s.Push("a <");
  EXPECT_EQ(first.answer, "a ");
  ReasoningParts flushed = s.Flush();
  EXPECT_EQ(flushed.answer, "<");
  EXPECT_EQ(flushed.reasoning, "");

  reasoning_splitter t;
  EXPECT_EQ(t.Push("x<").answer, "x");
  // The next piece "y" shows the held "<" was not a tag, so it is released in front of that piece.
  EXPECT_EQ(t.Push("y").answer, "<y");
}

TEST(ReasoningSplitter, SectionThatNeverClosesIsAllReasoning) {
  // Without a close tag, everything after <think> is reasoning. This includes the held-back
  // "</thi", which Flush releases as reasoning text.
  ReasoningParts got = Stream({"<think>", "step one ", "step two <", "/thi"});
  EXPECT_EQ(got.reasoning, "step one step two </thi");
  EXPECT_EQ(got.answer, "");
}

TEST(ReasoningSplitter, TextAroundSectionIsAnswer) {
  ReasoningParts got = Stream({"Sure.<think>x</think>y"});
  EXPECT_EQ(got.answer, "Sure.y");
  EXPECT_EQ(got.reasoning, "x");
}

TEST(ReasoningSplitter, LineBreaksAfterCloseAreDropped) {
  reasoning_splitter s;
  s.Push("<think>r</think>");
  // Line breaks right after the close are dropped even when they arrive in later pieces, "\r\n"
  // included. Once answer text has started, later newlines are kept.
  EXPECT_EQ(s.Push("\n\n").answer, "");
  EXPECT_EQ(s.Push("\r\nHello\nworld").answer, "Hello\nworld");
  EXPECT_EQ(s.Push("\nmore").answer, "\nmore");  // only the leading breaks of the answer
}

TEST(ReasoningSplitter, StreamedReasoningKeepsInnerLineBreaks) {
  ReasoningParts got = Stream({"<think>\nplan\n</think>\nA"});
  // Streaming keeps the newline before </think>, giving "plan\n", whereas split_reasoning on the
  // whole reply trims it to "plan".
  EXPECT_EQ(got.reasoning, "plan\n");
  EXPECT_EQ(got.answer, "A");
}

// Wherever the stream is cut, the released text is the same as for the whole reply.
TEST(ReasoningSplitter, ResultDoesNotDependOnWherePiecesAreCut) {
  // The replies cover a stray "<" that is not a tag, both channel forms, a close tag cut short,
  // fragments of several openers, and an empty section followed by a second one.
  const std::vector<std::string> replies = {
      "<think>\nplan it\n</think>\n\nThe answer.",
      "pre <think>x</think>\n\npost < not a tag",
      "<|channel>thought\nGemma reasons<channel|>Gemma answers",
      "<|channel|>analysis<|message|>R1<|end|><|start|>assistant<|channel|>final<|message|>A1",
      "<think>open only, cut inside </thin",
      "a<b<|c<|channel|x<think",
      "<think></think><think>\n\nsecond</think>\r\n\r\nend",
  };
  for (const auto& whole : replies) {
    const ReasoningParts want = Stream({whole});
    // Cuts run from 0 to size inclusive, so an empty first piece and an empty second piece are
    // both covered. The byte-by-byte pass below is the finest cut.
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
      ReasoningParts got = Stream({whole.substr(0, cut), whole.substr(cut)});
      EXPECT_EQ(got.reasoning, want.reasoning) << whole << " cut at " << cut;
      EXPECT_EQ(got.answer, want.answer) << whole << " cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : whole) bytes.emplace_back(1, c);
    ReasoningParts got = Stream(bytes);
    EXPECT_EQ(got.reasoning, want.reasoning) << whole << " byte by byte";
    EXPECT_EQ(got.answer, want.answer) << whole << " byte by byte";
  }
}

TEST(FirstOpenTag, EarliestWinsAndTableOrderBreaksTies) {
  EXPECT_FALSE(first_open_tag("plain text"));
  // The gemma opener at position 2 comes before <think>, so the match carries "<channel|>" as its
  // close.
  auto m = first_open_tag("ab<|channel>thought x <think>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pos, 2u);
  EXPECT_EQ(m->tags.close, "<channel|>");
  m = first_open_tag("<|start|>assistant<|channel|>final<|message|> <think>");
  ASSERT_TRUE(m);
  // The close reported for this reply is the channel form's "<|message|>", not </think> from the
  // later <think>.
  EXPECT_EQ(m->tags.close, "<|message|>");
}

TEST(SplitReasoning, WholeReplies) {
  struct Case {
    const char* name;
    std::string whole;
    std::string reasoning;
    std::string answer;
  };
  // Whole-reply splitting trims both parts. A lone close tag means everything before it is
  // reasoning, and a section left open ends with an empty answer.
  const Case cases[] = {
      {"no tags", "  just an answer \n", "", "just an answer"},
      {"think section", "<think>\nplan\n</think>\n\nAnswer", "plan", "Answer"},
      {"open tag was in the prompt", "reasoning text</think>\nthe answer ", "reasoning text", "the answer"},
      {"channel format",
       "<|channel|>analysis<|message|>R<|end|><|start|>assistant<|channel|>final<|message|>A", "R", "A"},
      {"gemma format", "<|channel>thought\nR<channel|>A", "R", "A"},
      {"gemma close only", "R<channel|>A", "R", "A"},
      {"analysis cut off by the token limit", "<|channel|>analysis<|message|>partial thoughts", "partial thoughts", ""},
      {"unclosed think", "<think>still thinking", "still thinking", ""},
      {"answer before and after", "Sure.<think>x</think>y", "x", "Sure.y"},
  };
  for (const auto& c : cases) {
    ReasoningParts got = split_reasoning(c.whole);
    EXPECT_EQ(got.reasoning, c.reasoning) << c.name;
    EXPECT_EQ(got.answer, c.answer) << c.name;
  }
}

}  // namespace
}  // namespace zelto::chat
