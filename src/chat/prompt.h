// Turns a chat conversation into the one prompt text a local model consumes.
//
// By default the model's own chat template decides (through the provider's
// ChatFormatter). ZELTO_PROMPT_FORMAT can force one of three fixed formats ("chatml",
// "alpaca", "llama2"), read at the moment of use; ChatML is the fallback when the model
// cannot format. Only role and content take part; reasoning never reaches a prompt.
//
// Thread-safe: pure apart from reading the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/chat_message.h"

namespace zelto::engine {
class Provider;
}

namespace zelto::chat {

using Messages = std::vector<bridge::ChatMessage>;

// ZELTO_PROMPT_FORMAT trimmed and lower-cased; "" or unknown means the model's own.
std::string prompt_format();

std::string build_local_prompt(engine::Provider* provider, const Messages& messages);

// "<|im_start|>role\ncontent<|im_end|>\n" per message, then the assistant's turn.
std::string format_chatml(const Messages& messages);

// System and user texts, each the contents of its role joined by line breaks; every
// other role (earlier answers included) is left out.
struct SplitMessages {
  std::string system;
  std::string user;
};
SplitMessages split_messages(const Messages& messages);

// The alpaca or llama2 layout of a split conversation (`format` picks; anything but
// "llama2" is alpaca).
std::string format_local_prompt(std::string_view format, const SplitMessages& parts);

// Whether the local path puts the "default" role prompt in front: only for the
// interface's own test client ("Zelto Test" in X-Client-Name, any case) and only when
// the conversation has messages but no "system" message.
bool injectZeltoDefaultSystemPrompt(std::string_view clientNameHeader, const Messages& messages);

}  // namespace zelto::chat
