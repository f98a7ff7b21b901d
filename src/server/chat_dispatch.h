// How "/v1/chat/completions" hands a decoded request to what answers it.
//
// Every answering path gets a ChatCall: the exchange, the request identity and
// its own copy of the decoded request (a path may change its copy, e.g. prepend a
// system message, without affecting another).
#pragma once

#include <cstdint>
#include <string>

#include "chat/wire.h"
#include "server/router.h"

namespace zelto::server {

struct ChatCall {
  const Request& req;
  Response& res;
  RequestContext& ctx;
  std::string id;       // "chatcmpl-..."
  int64_t created = 0;  // seconds since 1970
  std::string model;    // requested model name, trimmed
  chat::oai_chat_request body;
};

// Stage one, model routing: answers the call and returns true, or declines it
// (false). It declines only a route to the local backend that has no model file to
// load while the router has no provider.
bool route_by_model(router& r, ChatCall& call);

// Stage two, reached only without a local provider: a cloud caller named by the
// request's headers, then Ollama, then 503 "No model is loaded.".
void dispatch_second_stage(router& r, ChatCall& call);

}  // namespace zelto::server
