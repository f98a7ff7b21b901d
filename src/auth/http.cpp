/*
 * Connects the auth checks to the HTTP server: Gate wraps a handler and HandleMe reports the
 * caller's identity. Both read the process store and the ZELTO_AUTH switch on each request.
 */
#include "auth/http.h"

#include <string>

namespace zelto::auth {

void WritePlainError(net::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

net::Handler Gate(std::string_view role, net::Handler next) {
  // The role is copied into an owned string because the view may not outlive the returned handler.
  return [role = std::string(role), next = std::move(next)](
             const net::Request& req, net::Response& res, net::RequestContext& ctx) {
    GateVerdict v =
        CheckGate(ProcessStore(), Enabled(), req.get_header_value("Authorization"), role);
    if (v.pass) return next(req, res, ctx);
    // Only Basic-credential failures carry the challenge header, which is set before the body is
    // written.
    if (v.challenge) res.set_header("WWW-Authenticate", std::string(kBasicChallenge));
    WritePlainError(res, v.status, v.message);
  };
}

Identity CurrentUser(const net::Request& req) {
  return auth::CurrentUser(ProcessStore(), Enabled(), req.get_header_value("Authorization"));
}

void HandleMe(const net::Request& req, net::Response& res, net::RequestContext&) {
  // Any method other than GET gets 405.
  if (req.method != "GET") return WritePlainError(res, 405, "method not allowed");
  MeReply reply = MeReplyFor(CurrentUser(req), Enabled());
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
}

}  // namespace zelto::auth
