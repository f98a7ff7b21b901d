// The route table and the middleware around it.
//
// Nesting, from the outside in: the request-log layer around the whole
// multiplexer; the multiplexer; per route the role gate ("readonly" or "admin") or
// nothing; for "/v1/chat/completions" only, the rate limiter inside its gate; the
// handler. Each layer comes from its own module and is handed in here, so this
// file only states the order.
#pragma once

#include <functional>
#include <string_view>

#include "net/handler.h"
#include "server/router.h"

namespace zelto::server {

struct RouteLayers {
  // The role gate of the users module: lets a request through to `next` only for
  // `role` ("readonly" or "admin") or above, and answers 401/403 itself.
  std::function<net::Handler(std::string_view role, net::Handler next)> gate;
  // The rate limiter of the chat route (answers 429 itself).
  net::Middleware rate_limit;
  // The request-log layer around the whole multiplexer.
  net::Middleware request_log;
};

// Layers that let every request through, for the pieces not wired yet (and tests).
RouteLayers PassThroughLayers();

// Registers the route table on `mux`, in its order. `r` must outlive `mux`.
void RegisterRoutes(router& r, net::ServeMux& mux, const RouteLayers& layers);

// The server's root handler: the request-log layer around `mux`.
net::Handler RootHandler(const net::ServeMux& mux, const RouteLayers& layers);

}  // namespace zelto::server
