/*
 * Picks the prompt text for a local model. A forced alpaca or llama2 layout is built from the
 * system and user texts alone. Otherwise the provider's own chat formatting is used when it offers
 * one and chatml is not forced. ChatML covers every remaining case.
 */
#include "chat/prompt.h"

#include "engine/provider.h"
#include "util/env.h"
#include "util/strings.h"

namespace zelto::chat {

std::string prompt_format() {
  return ToLower(env::GetTrimmed("ZELTO_PROMPT_FORMAT"));
}

std::string build_local_prompt(engine::Provider* provider, const Messages& messages) {
  std::string format = prompt_format();
  if (format == "alpaca" || format == "llama2") {
    return format_local_prompt(format, split_messages(messages));
  }
  if (format != "chatml") {
    // A provider that is not a ChatFormatter, or a null provider, gives null here; a FormatChat
    // with no value also falls through to ChatML.
    if (auto* formatter = dynamic_cast<engine::ChatFormatter*>(provider)) {
      if (auto text = formatter->FormatChat(messages)) return *text;
    }
  }
  return format_chatml(messages);
}

std::string format_chatml(const Messages& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += "<|im_start|>";
    out += m.Role;
    out += '\n';
    out += m.Content;
    out += "<|im_end|>\n";
  }
  out += "<|im_start|>assistant\n";
  return out;
}

SplitMessages split_messages(const Messages& messages) {
  SplitMessages parts;
  for (const auto& m : messages) {
    // Example: system "S", user "a", assistant "x", user "b" gives system "S" and user "a\nb".
    std::string* into = m.Role == "system" ? &parts.system : m.Role == "user" ? &parts.user : nullptr;
    if (!into) continue;
    if (!into->empty()) *into += '\n';
    *into += m.Content;
  }
  return parts;
}

std::string format_local_prompt(std::string_view format, const SplitMessages& parts) {
  if (format == "llama2") {
    return "[INST] <<SYS>>\n" + parts.system + "\n<</SYS>>\n\n" + parts.user + " [/INST]";
  }
  return "### Instruction:\n" + parts.system + "\n\n### Input:\n" + parts.user + "\n\n### Response:";
}

bool injectZeltoDefaultSystemPrompt(std::string_view clientNameHeader, const Messages& messages) {
  if (messages.empty()) return false;
  for (const auto& m : messages) {
    if (m.Role == "system") return false;
  }
  return EqualFold(TrimView(clientNameHeader), "zelto test");
}

}  // namespace zelto::chat
