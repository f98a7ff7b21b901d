/*
 * Hashes and checks user passwords and API keys with OpenSSL. New passwords are stored as
 * "pbkdf2-sha256:<iterations>:<salt>:<digest>", with a fresh 32-character hex salt from RandomHex.
 * CheckPassword also accepts an older "salt:hmac" form built by LegacyPasswordHash. API keys are
 * kept as "sha256:" plus a 64-digit hex digest, the form IsHashedApiKey recognises. Checks against
 * stored password hashes go through ConstantTimeEquals.
 */
#include "auth/password.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

namespace zelto::auth {

namespace {

constexpr std::string_view kPbkdf2Prefix = "pbkdf2-sha256:";
constexpr std::string_view kKeyPrefix = "sha256:";
constexpr int kSaltBytes = 16;
constexpr int kDigestBytes = 32;

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two lowercase digits per byte, high nibble first.
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

bool IsLowerHex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Pbkdf2Hex(std::string_view password, std::string_view salt_hex, int iterations) {
  unsigned char digest[kDigestBytes];
  // The salt given to PBKDF2 is the hex text itself, not the bytes it encodes, so the stored salt
  // string must be used unchanged.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt_hex.data()),
                        static_cast<int>(salt_hex.size()), iterations, EVP_sha256(),
                        kDigestBytes, digest) != 1) {
    // An empty result means failure: HashPassword reports it, and in CheckPassword it cannot equal
    // the 64-character stored digest.
    return "";
  }
  return Hex(digest, kDigestBytes);
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Lengths are compared first; CRYPTO_memcmp then takes the same time wherever the bytes differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns 2n hex characters for n random bytes; with kSaltBytes of 16 that is a 32-character salt.
Result<std::string> RandomHex(int n) {
  std::vector<unsigned char> bytes(static_cast<size_t>(n));
  if (RAND_bytes(bytes.data(), n) != 1) {
    return Error("random source failed (openssl error " + std::to_string(ERR_get_error()) + ")");
  }
  return Hex(bytes.data(), bytes.size());
}

Result<std::string> HashPassword(std::string_view password, int iterations) {
  auto salt = RandomHex(kSaltBytes);
  if (!salt) return Error::Wrap("auth: hash password", salt.error());
  std::string digest = Pbkdf2Hex(password, *salt, iterations);
  if (digest.empty()) return Error("auth: hash password: key derivation failed");
  return std::string(kPbkdf2Prefix) + std::to_string(iterations) + ":" + *salt + ":" + digest;
}

std::string LegacyPasswordHash(std::string_view salt_hex, std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), salt_hex.data(), static_cast<int>(salt_hex.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest, &len);
  return std::string(salt_hex) + ":" + Hex(digest, len);
}

bool CheckPassword(std::string_view stored, std::string_view password) {
  if (stored.starts_with(kPbkdf2Prefix)) {
    std::string_view rest = stored.substr(kPbkdf2Prefix.size());
    const auto c1 = rest.find(':');
    if (c1 == std::string_view::npos) return false;
    int iterations = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + c1, iterations);
    // The iteration count must be all digits up to the colon and lie between 1 and 10,000,000; for
    // example "600000" passes, while "600k" or "0" fails.
    if (ec != std::errc() || end != rest.data() + c1 || iterations < 1 || iterations > 10'000'000) return false;
    rest = rest.substr(c1 + 1);
    const auto c2 = rest.find(':');
    if (c2 == std::string_view::npos) return false;
    const std::string_view salt = rest.substr(0, c2);
    const std::string_view digest = rest.substr(c2 + 1);
    // The digest must be exactly 64 lowercase hex characters, as Pbkdf2Hex produces; the salt only
    // needs to be non-empty.
    if (salt.empty() || !IsLowerHex(digest, kDigestBytes * 2)) return false;
    return ConstantTimeEquals(Pbkdf2Hex(password, salt, iterations), digest);
  }
  // Anything without the pbkdf2 prefix is read in the legacy form, with the salt before the first
  // colon.
  const auto colon = stored.find(':');
  if (colon == std::string_view::npos) return false;
  // LegacyPasswordHash returns "salt:hmac", so it is compared with the whole stored string, salt
  // included.
  return ConstantTimeEquals(LegacyPasswordHash(stored.substr(0, colon), password), stored);
}

std::string HashApiKey(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(kKeyPrefix) + Hex(digest, len);
}

bool IsHashedApiKey(std::string_view stored) {
  // The 64 digits are the SHA-256 digest that HashApiKey writes after the prefix.
  return stored.starts_with(kKeyPrefix) && IsLowerHex(stored.substr(kKeyPrefix.size()), 64);
}

}  // namespace zelto::auth
