// Chat formats the engine writes itself, and the prompt suffixes that switch a model's
// thinking off.
//
// Most models are formatted with their embedded template through the library. One
// family, the Gemma 4 kind (turn markers "<|turn>" plus a "<|channel>thought" reasoning
// channel), is formatted here instead. A template that mentions "<think>", or is of the
// Gemma 4 kind, marks a thinking model.
//
// Everything here is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/chat_message.h"

namespace zelto::engine {

inline constexpr std::string_view kThinkingDisabledSuffix = "<think>\n\n</think>\n\n";
inline constexpr std::string_view kGemmaThoughtChannel = "<|channel>thought";
inline constexpr std::string_view kGemmaThinkingDisabledSuffix = "<|channel>thought\n<channel|>";

bool IsGemma4ChatTemplate(std::string_view tmpl);

// True when a model with this embedded template writes a reasoning block first.
bool IsThinkingChatTemplate(std::string_view tmpl);

// A role as a Gemma 4 turn names it: trimmed, lower-cased, "assistant" -> "model",
// "developer" -> "system".
std::string gemma4TurnRole(std::string_view role);

// Messages with blank content are left out entirely. With `addGenerationPrompt` the
// model's turn is opened; without `thinking` its reasoning channel is closed at once.
std::string FormatGemma4Chat(const std::vector<bridge::ChatMessage>& messages,
                             bool addGenerationPrompt, bool thinking);

// An empty think block, so a thinking model answers at once.
std::string AppendThinkingDisabled(std::string prompt);
// The Gemma 4 equivalent; a prompt that already opens the reasoning channel is kept.
std::string AppendGemmaThinkingDisabled(std::string prompt);

}  // namespace zelto::engine
