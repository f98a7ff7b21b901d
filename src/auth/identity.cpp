/*
 * Resolves an Authorization header to a user and role against a Store, and decides whether that
 * role may pass a gate. A "Bearer " key goes to Store::AuthenticateByKey. Anything else is parsed
 * as Basic credentials by ParseBasicAuth, which uses the local base64 decoder, and is then checked
 * with Store::Authenticate. CurrentUser and CheckGate share this split, and MeReplyFor turns the
 * resulting identity into the /auth/me JSON body.
 */
#include "auth/identity.h"

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "auth/role.h"
#include "util/env.h"

namespace zelto::auth {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kBasic = "basic ";

// Only characters of s are lower-cased, so the prefix must be given in lower case, as kBasic is.
bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Standard base64 with padding; false on any stray character or bad length.
bool DecodeBase64(std::string_view in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  // Each 4-character group yields 3 bytes minus one per '='; for example, an 8-character input
  // ending in "==" gives 3 + 1 = 4 bytes.
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = in[i + j];
      // '=' is accepted only in positions 2 and 3 of the final group; a non-'=' character after it
      // is rejected just below.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[j] = value(c);
      if (v[j] < 0) return false;
    }
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>((triple >> 16) & 0xff));
    if (pad < 2) out->push_back(static_cast<char>((triple >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(triple & 0xff));
  }
  return true;
}

std::string Quote(const std::string& text) {
  // With ensure_ascii off and the replace handler, invalid UTF-8 becomes U+FFFD instead of
  // throwing, so the result is always a quoted JSON string.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool Enabled() {
  const std::string v = env::Get("ZELTO_AUTH");
  return v == "true" || v == "1";
}

bool ParseBasicAuth(std::string_view authorization, std::string* user, std::string* password) {
  if (!StartsWithIgnoringCase(authorization, kBasic)) return false;
  std::string decoded;
  if (!DecodeBase64(authorization.substr(kBasic.size()), &decoded)) return false;
  // The split is at the first colon, so a password may contain colons but a user name cannot.
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  return true;
}

Identity CurrentUser(const Store* store, bool enabled, std::string_view authorization) {
  // With auth off every caller counts as a signed-in administrator.
  if (!enabled || store == nullptr) return {"anonymous", std::string(kRoleAdmin), true};
  // The "Bearer " match is case-sensitive, unlike Basic, and a header with a rejected key is not
  // retried as Basic.
  if (authorization.starts_with(kBearer)) {
    if (auto u = store->AuthenticateByKey(authorization.substr(kBearer.size()))) {
      return {u->username, u->role, true};
    }
    return {"", std::string(kRoleReadonly), false};
  }
  std::string name, password;
  if (ParseBasicAuth(authorization, &name, &password)) {
    if (auto u = store->Authenticate(name, password)) return {u->username, u->role, true};
  }
  return {"", std::string(kRoleReadonly), false};
}

GateVerdict CheckGate(const Store* store, bool enabled, std::string_view authorization,
                      std::string_view required_role) {
  // The default verdict is pass with status 200.
  if (!enabled || store == nullptr) return {};
  std::optional<User> user;
  if (authorization.starts_with(kBearer)) {
    user = store->AuthenticateByKey(authorization.substr(kBearer.size()));
    // A rejected key carries no challenge; both Basic failures below set one.
    if (!user) return {false, 401, "invalid api key", false};
  } else {
    std::string name, password;
    if (!ParseBasicAuth(authorization, &name, &password)) {
      return {false, 401, "authentication required", true};
    }
    user = store->Authenticate(name, password);
    if (!user) return {false, 401, "invalid credentials", true};
  }
  // Roles are compared only after authentication succeeds, so a valid user with too low a role
  // gets 403 rather than 401.
  if (!RoleAtLeast(user->role, required_role)) return {false, 403, "insufficient role", false};
  return {};
}

MeReply MeReplyFor(const Identity& who, bool enabled) {
  // A failed identity gets a fixed 401 body without username or auth_enabled.
  if (!who.ok) return {401, "{\"authenticated\":false,\"role\":\"readonly\"}"};
  // JSON string encoding: identical to a quoted name for ordinary names, and still
  // valid JSON for names with control characters.
  const std::string body = std::string("{\"authenticated\":true,\"username\":") +
                           Quote(who.username) + ",\"role\":" +
                           Quote(who.role) +
                           ",\"auth_enabled\":" + (enabled ? "true" : "false") + "}";
  return {200, body};
}

}  // namespace zelto::auth
