// The handler and middleware types of the HTTP surface, and the path multiplexer.
//
// Handlers take the parsed request, the response to fill and the request's
// context; they never touch a socket, so tests call them with hand-built values.
// A middleware wraps a handler in another (the request log, the role gate, the
// rate limiter).
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <string>

#include "net/request_context.h"

namespace zelto::net {

using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&, RequestContext&)>;
using Middleware = std::function<Handler(Handler)>;

// Exact-path routing with one catch-all: the pattern "/" receives every path that
// no other pattern names. Without a "/" pattern, unknown paths get the plain
// "404 page not found". Register everything before serving; lookups are then
// read-only and thread-safe.
class ServeMux {
 public:
  // Registers `handler` for `path`; a second registration of a path replaces it.
  void Handle(const std::string& path, Handler handler);
  bool Has(const std::string& path) const { return routes_.count(path) > 0; }

  void Serve(const Request& req, Response& res, RequestContext& ctx) const;

 private:
  std::map<std::string, Handler> routes_;
};

// The plain-text 404 of unknown paths.
void WriteNotFound(Response& res);

}  // namespace zelto::net
