#include "chat/reasoning.h"

#include <algorithm>

#include "util/strings.h"

namespace zelto::chat {
namespace {

std::string_view TrimLineBreaks(std::string_view s) {
  size_t i = s.find_first_not_of("\r\n");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// Longest n < len(tag) such that the last n bytes of `text` are the first n of `tag`:
// the tail that may still grow into `tag` with the next piece.
size_t PartialTagSuffix(std::string_view text, std::string_view tag) {
  size_t max = std::min(text.size(), tag.size() - 1);
  for (size_t n = max; n > 0; --n) {
    if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
  }
  return 0;
}

}  // namespace

std::optional<OpenTagMatch> first_open_tag(std::string_view text) {
  std::optional<OpenTagMatch> best;
  for (const ReasoningTags& tags : kReasoningTags) {
    size_t pos = text.find(tags.open);
    if (pos != std::string_view::npos && (!best || pos < best->pos)) best = OpenTagMatch{pos, tags};
  }
  return best;
}

void reasoning_splitter::Emit(std::string_view text, ReasoningParts& out) {
  bool& strip = inside_ ? after_open_ : after_close_;
  if (strip) {
    text = TrimLineBreaks(text);
    if (text.empty()) return;
    strip = false;
  }
  (inside_ ? out.reasoning : out.answer).append(text);
}

ReasoningParts reasoning_splitter::Push(std::string_view piece) {
  ReasoningParts out;
  std::string buffer = std::move(pending_);
  pending_.clear();
  buffer.append(piece);
  std::string_view t = buffer;

  while (!t.empty()) {
    if (inside_) {
      size_t i = t.find(close_tag_);
      if (i != std::string_view::npos) {
        Emit(t.substr(0, i), out);
        inside_ = false;
        after_open_ = false;
        after_close_ = true;
        t.remove_prefix(i + close_tag_.size());
        continue;
      }
      size_t n = PartialTagSuffix(t, close_tag_);
      Emit(t.substr(0, t.size() - n), out);
      pending_.assign(t.substr(t.size() - n));
      break;
    }
    if (auto open = first_open_tag(t)) {
      Emit(t.substr(0, open->pos), out);
      inside_ = true;
      close_tag_ = open->tags.close;
      after_open_ = true;
      after_close_ = false;
      t.remove_prefix(open->pos + open->tags.open.size());
      continue;
    }
    size_t n = 0;
    for (const ReasoningTags& tags : kReasoningTags) n = std::max(n, PartialTagSuffix(t, tags.open));
    Emit(t.substr(0, t.size() - n), out);
    pending_.assign(t.substr(t.size() - n));
    break;
  }
  return out;
}

ReasoningParts reasoning_splitter::Flush() {
  ReasoningParts out;
  std::string rest = std::move(pending_);
  pending_.clear();
  Emit(rest, out);
  return out;
}

ReasoningParts split_reasoning(std::string_view whole) {
  // A reply whose open tag was part of the prompt shows only the close tag. Only when no
  // section opens in the reply at all: the final-channel close tag also occurs inside
  // the analysis open tag, and must not be mistaken for a bare close there.
  if (!first_open_tag(whole)) {
    for (const ReasoningTags& tags : kReasoningTags) {
      size_t i = whole.find(tags.close);
      if (i == std::string_view::npos) continue;
      return {std::string(TrimView(whole.substr(0, i))),
              std::string(TrimView(whole.substr(i + tags.close.size())))};
    }
  }
  reasoning_splitter splitter;
  ReasoningParts a = splitter.Push(whole);
  ReasoningParts b = splitter.Flush();
  return {std::string(TrimView(a.reasoning + b.reasoning)),
          std::string(TrimView(a.answer + b.answer))};
}

}  // namespace zelto::chat
