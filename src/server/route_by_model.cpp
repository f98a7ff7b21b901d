// Model routing: which backend answers a chat request.
#include "server/chat_dispatch.h"
#include "server/local_completion.h"

namespace zelto::server {

bool route_by_model(router& r, ChatCall& call) {
  // Slot (model routing): parse_model_route turns the model name, the X-Zelto-Task
  // header and the backend configuration into a route; cloud routes answer through
  // their providers (or the fallback chain), and a configured local backend with a
  // model_path swaps to it first. Until then every name is a local route whose model
  // is the name itself (a ".gguf" name is the file to load).

  // Local route without a provider: the second stage (Ollama or cloud) answers.
  if (!r.provider) return false;
  // Slot (request log): SetWhere "This PC"; logRequestModel with the label.
  const std::string label = call.model.empty() ? "local" : call.model;
  completions_local(r, call, label);
  return true;
}

}  // namespace zelto::server
