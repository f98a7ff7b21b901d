// The scripted test-model variants: what each one replies and which chat template it
// carries. Plain data; the model itself is built by scripted_model.h.
#pragma once

#include <string>
#include <vector>

namespace zelto::ggufgen {

struct ScriptedVariant {
  std::string name;
  std::string summary;        // one line for --help
  std::string reply;          // reply text; --text replaces it
  std::string end_marker;     // end-of-turn marker appended to the reply, unless `cycle`
  bool cycle = false;         // the reply repeats forever instead of ending
  std::string chat_template;  // stored as tokenizer.chat_template
  // Generation prompts whose last token must start the reply, so it may not be a reply
  // token itself (it would continue the script from the middle).
  std::vector<std::string> prompt_tails;
  std::string vocab;          // the vocabulary file this variant is meant for
};

// Null when `name` is not a scripted variant.
const ScriptedVariant* FindScriptedVariant(const std::string& name);
const std::vector<ScriptedVariant>& ScriptedVariants();

// ChatML template of the realistic model.
extern const char* const kChatMlTemplate;

}  // namespace zelto::ggufgen
