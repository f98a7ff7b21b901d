/*
 * Text helpers driven by constant tables: choosing stop strings from a chat template, removing
 * end-of-turn markers and reasoning blocks from finished text, judging the reply of a load check,
 * and splitting a completion into reasoning and answer. cleanOutput builds on StripStopSequences
 * and TrimSpace, and none of the functions keeps state.
 */
#include "engine/text_cleanup.h"

#include <array>
#include <cctype>
#include <utility>

#include "engine/chat_template.h"

namespace zelto::engine {

namespace {

constexpr std::array<std::string_view, 4> kGemma4Stops = {"<turn|>", "<|turn>user",
                                                          "<|turn>system", "<|turn>model"};
constexpr std::array<std::string_view, 1> kChannelStops = {"<|return|>"};
constexpr std::array<std::string_view, 4> kDefaultStops = {"<end_of_turn>", "<|im_end|>",
                                                           "<|end|>", "<|eot_id|>"};

// Longer partial forms come before shorter ones so nothing is left half removed.
constexpr std::array<std::string_view, 7> kStripped = {
    "<end_of_turn>", "<|im_end|>", "<|im_end|", "<|im_end", "<|end|>", "<|eot_id|>", "<|return|>"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kReasoningBlocks = {{
    {"<think>", "</think>"},
    {"<|channel>thought", "<channel|>"},
}};

// SplitCompletionAnswer tries these pairs in this order and uses the first one that matches.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAnswerTags = {{
    {"<think>", "</think>"},
    {"<|channel>thought", "<channel|>"},
    {"<|channel|>analysis<|message|>", "<|end|>"},
    {"<|start|>assistant<|channel|>final", "<|message|>"},
}};

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The search resumes where the erase happened, so back-to-back copies are all removed.
void RemoveAll(std::string* s, std::string_view what) {
  size_t at = 0;
  while ((at = s->find(what, at)) != std::string::npos) s->erase(at, what.size());
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::span<const std::string_view> StopStringsFor(std::string_view chatTemplate) {
  // The Gemma 4 test comes first; any other template that mentions "<|channel|>" gets the single
  // channel stop.
  if (IsGemma4ChatTemplate(chatTemplate)) return kGemma4Stops;
  if (chatTemplate.find("<|channel|>") != std::string_view::npos) return kChannelStops;
  return kDefaultStops;
}

std::string StripStopSequences(std::string text) {
  for (std::string_view s : kStripped) RemoveAll(&text, s);
  return text;
}

std::string cleanOutput(std::string text) {
  text = StripStopSequences(std::move(text));
  for (const auto& [open, close] : kReasoningBlocks) {
    for (;;) {
      size_t start = text.find(open);
      if (start == std::string::npos) break;
      // Blocks are removed one at a time for each pair: "a<think>x</think>b" becomes "ab".
      size_t end = text.find(close, start + open.size());
      if (end == std::string::npos) {
        text.erase(start);
        break;
      }
      text.erase(start, end + close.size() - start);
    }
  }
  return std::string(TrimSpace(text));
}

bool ShortAnswerOK(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  if (text.empty()) return false;
  // A reply holding a chat-start marker is rejected as template text.
  if (text.find("<|im_start|>") != std::string_view::npos) return false;
  size_t bars = 0, other = 0;
  for (char c : text) {
    if (c == '|') {
      ++bars;
    } else if (c != ' ') {
      ++other;
    }
  }
  // Rejects replies made mostly of bars, such as eight "|" separated by spaces.
  if (bars > 7 && other < 4) return false;
  // Any case-insensitive "ok" pair accepts, and it is checked before the length limit, so "Okay."
  // passes.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) == 'O' &&
        std::toupper(static_cast<unsigned char>(text[i + 1])) == 'K') {
      return true;
    }
  }
  if (text.size() > 64) return false;
  int words = 0;
  bool inWord = false, digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    if (IsSpace(c)) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  // Without "ok", a reply of at most 64 characters passes when it holds a digit or has fewer than
  // nine words.
  return digit || words < 9;
}

CompletionSplit SplitCompletionAnswer(std::string_view text) {
  for (const auto& [open, close] : kAnswerTags) {
    // A text that opens with a closing tag is all answer after that tag; unterminated is set when
    // nothing follows it.
    if (text.substr(0, close.size()) == close) {
      CompletionSplit out;
      out.answer = std::string(TrimSpace(text.substr(close.size())));
      out.unterminated = out.answer.empty() && !text.empty();
      return out;
    }
  }
  for (const auto& [open, close] : kAnswerTags) {
    size_t start = text.find(open);
    if (start == std::string_view::npos) continue;
    size_t bodyStart = start + open.size();
    size_t end = text.find(close, bodyStart);
    CompletionSplit out;
    // An opening tag without its close makes the rest reasoning and leaves the answer empty.
    if (end == std::string_view::npos) {
      out.reasoning = std::string(TrimSpace(text.substr(bodyStart)));
      out.unterminated = true;
    } else {
      out.reasoning = std::string(TrimSpace(text.substr(bodyStart, end - bodyStart)));
      out.answer = std::string(TrimSpace(text.substr(end + close.size())));
    }
    return out;
  }
  // With no tag at all, the trimmed text is the answer.
  return {"", std::string(TrimSpace(text)), false};
}

}  // namespace zelto::engine
