// One chat turn as the engine and the library's template code see it.
#pragma once

#include <string>

namespace zelto::bridge {

struct ChatMessage {
  std::string Role;
  std::string Content;
};

}  // namespace zelto::bridge
