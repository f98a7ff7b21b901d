// Separates a model's reasoning from its answer. Reasoning models write both into one
// token stream, marking the reasoning with tags that differ by model family; the chat
// API returns the two apart (`reasoning_content` and `content`).
//
// reasoning_splitter works incrementally on a streamed reply whose pieces may cut a tag
// anywhere: it holds back a tail that could still become a tag and releases it once the
// next piece (or Flush) decides. split_reasoning does the same for a whole reply.
//
// Threading: a reasoning_splitter belongs to one reply and is not shared; the free
// functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelto::chat {

// One open/close pair of reasoning tags.
struct ReasoningTags {
  std::string_view open;
  std::string_view close;
};

// The pairs, in precedence order. The last one swallows the header that opens the final
// answer channel, so that header reaches neither output.
inline constexpr ReasoningTags kReasoningTags[] = {
    {"<think>", "</think>"},
    {"<|channel>thought", "<channel|>"},
    {"<|channel|>analysis<|message|>", "<|end|>"},
    {"<|start|>assistant<|channel|>final", "<|message|>"},
};

struct OpenTagMatch {
  size_t pos;
  ReasoningTags tags;
};

// The earliest open tag in `text`; on a tie the pair listed first wins.
std::optional<OpenTagMatch> first_open_tag(std::string_view text);

// Text released by one step: reasoning and answer, either possibly empty.
struct ReasoningParts {
  std::string reasoning;
  std::string answer;
};

class reasoning_splitter {
 public:
  // Feeds the next piece; returns what can be released now.
  ReasoningParts Push(std::string_view piece);
  // Releases the held-back tail; call once after the last piece. A reply that ends
  // inside a section returns its remaining text as reasoning.
  ReasoningParts Flush();

 private:
  void Emit(std::string_view text, ReasoningParts& out);

  bool inside_ = false;
  std::string_view close_tag_;
  std::string pending_;
  // A section just opened/closed: leading line breaks of the next reasoning/answer text
  // are dropped, however the pieces were cut.
  bool after_open_ = false;
  bool after_close_ = false;
};

// Splits a whole reply; both parts are trimmed of surrounding white space.
ReasoningParts split_reasoning(std::string_view whole);

}  // namespace zelto::chat
