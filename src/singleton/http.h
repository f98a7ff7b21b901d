// The two endpoints through which copies of this program talk to each other:
// /instance (who is running) and /instance/shutdown (the takeover's request to stop).
#pragma once

#include "net/handler.h"

namespace zelto::singleton {

// Any method: 200 with this copy's Instance as JSON.
void HandleInstance(const net::Request& req, net::Response& res, net::RequestContext& ctx);

// POST from this machine, without Origin, naming our executable in X-Zelto-Takeover:
// 200 {"ok":true}, then the process exits with status 0. Otherwise 403 "not allowed".
void HandleShutdown(const net::Request& req, net::Response& res, net::RequestContext& ctx);

}  // namespace zelto::singleton
