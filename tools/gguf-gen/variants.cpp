/*
 * Holds the chat templates and the fixed table of scripted variants. ScriptedVariants builds the
 * table once on first use, and FindScriptedVariant scans it by name, returning a pointer into it
 * that stays valid for the rest of the program. Each variant pairs a reply, an end marker, a
 * template, the prompt tails and the vocabulary file it is meant for, which BuildReplyScript
 * checks together.
 */
#include "variants.h"

namespace zelto::ggufgen {

// Wraps each message in start and end markers; with add_generation_prompt it ends in the assistant
// header, the same text as kChatMlTail.
const char* const kChatMlTemplate =
    "{%- for message in messages %}"
    "{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}";

namespace {

// ChatML that writes an empty reasoning block when thinking is switched off.
const char* const kThinkTemplate =
    "{%- for message in messages %}"
    "{%- set content = message['content'] %}"
    "{%- if message['role'] == 'assistant' and '</think>' in content %}"
    "{%- set content = content.split('</think>')[-1].lstrip('\\n') %}"
    "{%- endif %}"
    "{{- '<|im_start|>' + message['role'] + '\\n' + content + '<|im_end|>' + '\\n' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}"
    "{%- if enable_thinking is defined and enable_thinking is false %}"
    "{{- '<think>\\n\\n</think>\\n\\n' }}{%- endif %}"
    "{%- endif %}";

// Turn markers and a reasoning channel of the kind the engine formats itself.
const char* const kGemma4Template =
    "{{- bos_token }}"
    "{%- for message in messages %}"
    "{%- set role = message['role'] %}"
    "{%- if role == 'assistant' %}{%- set role = 'model' %}{%- endif %}"
    "{{- '<|turn>' + role + '\\n' + message['content'] | trim + '<turn|>\\n' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|turn>model\\n' }}"
    "{%- if not enable_thinking | default(false) %}{{- '<|channel>thought\\n<channel|>' }}{%- endif %}"
    "{%- endif %}";

// Must match the generation prompt the template appends, since its last token is the one that
// leads into slot 0.
const char* const kChatMlTail = "<|im_start|>assistant\n";

// Each reply must tokenize to distinct tokens that differ from each prompt tail's last token, or
// BuildReplyScript rejects it, so repeating a word in a reply can break a variant. The cycle
// variant leaves its end marker empty because no end token is appended. The last variant lists two
// tails: with and without the empty thought channel.
std::vector<ScriptedVariant> MakeVariants() {
  return {
      {"ok", "ChatML template; the short answer a load check wants", "OK", "<|im_end|>", false,
       kChatMlTemplate, {kChatMlTail}, "ggml-vocab-qwen2.gguf"},
      {"script", "ChatML template; a sentence of distinct tokens (8 words)",
       "The quick brown fox jumps over lazy dogs.", "<|im_end|>", false, kChatMlTemplate,
       {kChatMlTail}, "ggml-vocab-qwen2.gguf"},
      // With thinking switched off the prompt ends in "</think>\n\n", whose last token is
      // also the reply's token after </think>, so the model answers "OK" at once.
      {"think", "ChatML template with <think>; thinking switched off: \"OK\" at once",
       "<think>\nThe user wants a short answer.\n</think>\n\nOK", "<|im_end|>", false,
       kThinkTemplate, {kChatMlTail}, "ggml-vocab-qwen2.gguf"},
      {"endless", "ChatML template; never ends its turn",
       "OK, still going ", "", true, kChatMlTemplate, {kChatMlTail}, "ggml-vocab-qwen2.gguf"},
      {"nonsense", "ChatML template; fails a short-answer check",
       "Beautifully orchestrated marmalade whispers across velvet mountains while purple "
       "elephants dance beneath crystalline thunder",
       "<|im_end|>", false, kChatMlTemplate, {kChatMlTail}, "ggml-vocab-qwen2.gguf"},
      {"gemma4", "Gemma 4 turn template (<|turn>, <|channel>thought)",
       "OK from Gemma.", "<turn|>", false, kGemma4Template,
       {"<|turn>model\n", "<|turn>model\n<|channel>thought\n<channel|>"},
       "ggml-vocab-gemma-4.gguf"},
  };
}

}  // namespace

const std::vector<ScriptedVariant>& ScriptedVariants() {
  // A function-local static is built once, on the first call, and C++ makes that first build
  // thread-safe.
  static const std::vector<ScriptedVariant> variants = MakeVariants();
  return variants;
}

const ScriptedVariant* FindScriptedVariant(const std::string& name) {
  for (const ScriptedVariant& v : ScriptedVariants()) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

}  // namespace zelto::ggufgen
