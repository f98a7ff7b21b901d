/*
 * Detects thinking and Gemma 4 templates by plain substring search, renders a Gemma 4 conversation
 * as one turn block per message, and appends the suffixes that close a model's reasoning before it
 * starts. FormatGemma4Chat takes role names from gemma4TurnRole, and it and
 * AppendGemmaThinkingDisabled share the thought-channel constant that IsGemma4ChatTemplate looks
 * for.
 */
#include "engine/chat_template.h"

#include "util/strings.h"

namespace zelto::engine {

bool IsGemma4ChatTemplate(std::string_view tmpl) {
  return tmpl.find("<|turn>") != std::string_view::npos &&
         tmpl.find(kGemmaThoughtChannel) != std::string_view::npos;
}

bool IsThinkingChatTemplate(std::string_view tmpl) {
  return tmpl.find("<think>") != std::string_view::npos || IsGemma4ChatTemplate(tmpl);
}

std::string gemma4TurnRole(std::string_view role) {
  std::string r = ToLower(TrimView(role));
  if (r == "assistant") return "model";
  if (r == "developer") return "system";
  return r;
}

std::string FormatGemma4Chat(const std::vector<bridge::ChatMessage>& messages,
                             bool addGenerationPrompt, bool thinking) {
  std::string out;
  for (const auto& m : messages) {
    // The content is written in its trimmed form, so surrounding blank lines in a message never
    // reach the prompt.
    std::string_view content = TrimView(m.Content);
    if (content.empty()) continue;
    out += "<|turn>";
    out += gemma4TurnRole(m.Role);
    out += '\n';
    out += content;
    out += "<turn|>\n";
  }
  if (addGenerationPrompt) {
    out += "<|turn>model\n";
    if (!thinking) out += kGemmaThinkingDisabledSuffix;
  }
  return out;
}

std::string AppendThinkingDisabled(std::string prompt) {
  prompt += kThinkingDisabledSuffix;
  return prompt;
}

std::string AppendGemmaThinkingDisabled(std::string prompt) {
  // The marker is searched for anywhere in the prompt, so a prompt from FormatGemma4Chat with
  // thinking off, which already ends in the suffix, is returned unchanged.
  if (prompt.find(kGemmaThoughtChannel) == std::string::npos) prompt += kGemmaThinkingDisabledSuffix;
  return prompt;
}

}  // namespace zelto::engine
