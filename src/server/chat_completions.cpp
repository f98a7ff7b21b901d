// POST /v1/chat/completions: decode, give the request its identity, then hand it
// to model routing and, when routing declines it, to the second stage.
#include "server/chat_dispatch.h"
#include "server/writers.h"
#include "util/env.h"
#include "util/strings.h"

namespace zelto::server {

void router::handle_v1_chat_completions(const Request& req, Response& res, RequestContext& ctx) {
  if (req.method != "POST") return writeMethodNotAllowed(res);
  auto decoded = chat::DecodeChatRequest(req.body);
  if (!decoded.ok()) return writeAPIError(res, 400, "invalid json: " + decoded.error().message());

  chat::RequestIdentity identity = chat::NewRequestIdentity();
  ChatCall call{req, res, ctx, identity.ID, identity.Created, Trim(decoded->Model), std::move(*decoded)};
  if (route_by_model(*this, call)) return;
  dispatch_second_stage(*this, call);
}

void dispatch_second_stage(router&, ChatCall& call) {
  // 1. Slot (cloud providers): cloud_caller_from_req(call.req) — an error answers 502
  //    with its text; a caller answers through completions_cloud.
  // 2. Slot (Ollama client): when OLLAMA_BASE_URL (trimmed) is set and the model is
  //    not "", "local", "ollama" or "ollama-default", answer through completions_ollama.
  writeNoModelLoaded(call.res);
}

}  // namespace zelto::server
