// Password and API-key hashing for the user file.
//
// Passwords are stored as "pbkdf2-sha256:<iterations>:<salt hex>:<digest hex>"
// (PBKDF2-HMAC-SHA-256, 16 random salt bytes, 32-byte digest). The older form
// "<32 hex salt>:<64 hex digest>" (one HMAC-SHA-256 keyed with the salt text) is still
// verified, so hand-written files of that form keep working.
//
// API keys are stored as "sha256:<64 hex>" of the key's bytes; a key is a long random
// secret, so a fast unsalted digest suffices and lookups stay cheap.
//
// All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace zelto::auth {

inline constexpr int kPbkdf2Iterations = 600'000;

// `n` bytes from the system's cryptographic random source, as lower-case hex.
Result<std::string> RandomHex(int n);

// A fresh salted hash of `password` in the current form. Fails only when no random
// bytes can be had ("auth: hash password: ...").
Result<std::string> HashPassword(std::string_view password, int iterations = kPbkdf2Iterations);

// Whether `password` matches `stored` (either form). Malformed stored text never
// matches. The final comparison takes the same time wherever the texts differ.
bool CheckPassword(std::string_view stored, std::string_view password);

// The legacy single-HMAC form, kept for verification and for tests.
std::string LegacyPasswordHash(std::string_view salt_hex, std::string_view password);

// "sha256:<hex>" of the key.
std::string HashApiKey(std::string_view key);

// Whether a stored api_key value is already in hashed form.
bool IsHashedApiKey(std::string_view stored);

// Equal length and bytes, in time independent of where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace zelto::auth
