/*
 * Routes a request by exact path, falling back to the "/" handler and then to a plain 404.
 */
#include "net/handler.h"

namespace zelto::net {

void ServeMux::Handle(const std::string& path, Handler handler) {
  routes_[path] = std::move(handler);
}

void ServeMux::Serve(const Request& req, Response& res, RequestContext& ctx) const {
  auto it = routes_.find(req.path);
  // This second lookup is what makes "/" the catch-all.
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) {
    WriteNotFound(res);
    return;
  }
  it->second(req, res, ctx);
}

void WriteNotFound(Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace zelto::net
