// The rate limiter on the HTTP surface: a middleware that refuses a request with
// 429, "Retry-After: 1" and a plain-text body when its client has no token left.
#pragma once

#include "net/handler.h"
#include "ratelimit/limiter.h"

namespace zelto::ratelimit {

// `limiter` must outlive the returned middleware and every handler it makes.
net::Middleware Middleware(Limiter& limiter);

}  // namespace zelto::ratelimit
