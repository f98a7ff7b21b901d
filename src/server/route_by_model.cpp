// Model routing: which backend answers a chat request.
#include "server/chat_dispatch.h"

namespace zelto::server {

bool route_by_model(router&, ChatCall&) {
  // Slot (model routing, local completion path): resolve the route from the model
  // name, the X-Zelto-Task header and the backend configuration, and answer. Until
  // then every request goes on to the second stage.
  return false;
}

}  // namespace zelto::server
