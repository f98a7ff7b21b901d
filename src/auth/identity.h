// Who a request speaks for, and whether it may pass a role gate.
//
// These functions work on the raw Authorization header and a store, so they need no
// HTTP server; the route-table adapters (auth/http.h) feed them from requests.
// Authentication is on only while ZELTO_AUTH is exactly "true" or "1"; it is read on
// every call, so a settings change applies to the next request.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "auth/store.h"

namespace zelto::auth {

// ZELTO_AUTH is exactly "true" or "1" (no trimming, case-sensitive).
bool Enabled();

struct Identity {
  std::string username;
  std::string role;
  bool ok = false;
};

// With authentication off or no store: "anonymous", "admin". Otherwise the user named
// by a "Bearer " key or by Basic credentials; failure gives role "readonly", not ok.
Identity CurrentUser(const Store* store, bool enabled, std::string_view authorization);

// A gate's verdict. When !pass, the reply is `status` with the plain-text `message`,
// plus WWW-Authenticate: Basic realm="Zelto" when `challenge` is set.
struct GateVerdict {
  bool pass = true;
  int status = 200;
  std::string message;
  bool challenge = false;
};
GateVerdict CheckGate(const Store* store, bool enabled, std::string_view authorization,
                      std::string_view required_role);

inline constexpr std::string_view kBasicChallenge = "Basic realm=\"Zelto\"";

// Basic credentials of an Authorization header ("Basic " in any case, standard
// base64 of "user:password"). False when absent or malformed.
bool ParseBasicAuth(std::string_view authorization, std::string* user, std::string* password);

// The /auth/me reply for an identity: status and JSON body.
struct MeReply {
  int status;
  std::string body;
};
MeReply MeReplyFor(const Identity& who, bool enabled);

}  // namespace zelto::auth
