// Pure text routines of the generation loop and the load check: stop strings,
// clean-up of finished text, and the short-answer test. Thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelto::engine {

// The stop strings a generation watches for, chosen from the model's template.
std::span<const std::string_view> StopStringsFor(std::string_view chatTemplate);

// Removes every end-of-turn marker (and the partial forms a stop can leave).
std::string StripStopSequences(std::string text);

// StripStopSequences, then drops reasoning blocks (an unclosed one to the end of
// the text), then trims.
std::string cleanOutput(std::string text);

// Whether a reply to "Reply with the word OK only." shows a working model.
bool ShortAnswerOK(std::string_view text);

struct CompletionSplit {
  std::string reasoning;
  std::string answer;
  bool unterminated = false;  // the text ends inside a reasoning block
};
CompletionSplit SplitCompletionAnswer(std::string_view text);

std::string_view TrimSpace(std::string_view s);

}  // namespace zelto::engine
