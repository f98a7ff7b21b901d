/*
 * Wraps each handler so that a request spends a token from the limiter under its client key before
 * it reaches the inner handler; a refused request gets a 429 reply and never reaches the inner
 * handler.
 */
#include "ratelimit/http.h"

#include <string>

namespace zelto::ratelimit {

net::Middleware Middleware(Limiter& limiter) {
  return [&limiter](net::Handler next) -> net::Handler {
    return [&limiter, next = std::move(next)](const net::Request& req, net::Response& res,
                                              net::RequestContext& ctx) {
      const std::string key = ClientKey(req.get_header_value("X-Forwarded-For"), req.remote_addr);
      if (limiter.Allow(key)) return next(req, res, ctx);
      res.status = 429;
      res.set_header("Retry-After", std::string(kRetryAfterSeconds));
      res.set_content(std::string(kRefusalBody), "text/plain; charset=utf-8");
    };
  };
}

}  // namespace zelto::ratelimit
