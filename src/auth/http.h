// The users module on the HTTP surface: the role gate around protected routes,
// CurrentUser for handlers, and /auth/me. All work on the process-wide store
// (auth::Init) and read ZELTO_AUTH per request.
//
// Thread-safe.
#pragma once

#include <string_view>

#include "auth/identity.h"
#include "net/handler.h"

namespace zelto::auth {

// Lets a request through to `next` only for `role` or above; otherwise answers 401
// or 403 in plain text itself.
net::Handler Gate(std::string_view role, net::Handler next);

// The user the request speaks for.
Identity CurrentUser(const net::Request& req);

// GET /auth/me.
void HandleMe(const net::Request& req, net::Response& res, net::RequestContext& ctx);

// A plain-text error body: the message and a line break, text/plain in UTF-8.
void WritePlainError(net::Response& res, int status, std::string_view message);

}  // namespace zelto::auth
