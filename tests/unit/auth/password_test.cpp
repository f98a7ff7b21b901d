/*
 * Checks password hashing in two stored forms: a legacy "salt:digest" form and a
 * "pbkdf2-sha256:iterations:salt:digest" form. Both are verified through CheckPassword against
 * fixed known answers. It also checks the "sha256:" digest form for API keys, the length and
 * alphabet of RandomHex output, and how RoleAtLeast ranks and compares role names.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include "auth/role.h"

namespace zelto::auth {
namespace {

// Known answers computed independently (Python's hmac / hashlib) for salt
// "00112233445566778899aabbccddeeff" and password "hunter2".
constexpr const char* kSalt = "00112233445566778899aabbccddeeff";
constexpr const char* kLegacyDigest =
    "f595e32e70e0cb4698af3e4b966d9966543e02f1209cbc44b88cda990a8c308d";
constexpr const char* kPbkdf2Digest1000 =
    "0acccae27c43259859604e3b081b8519383e93646caa13e29854e4a8c656a670";

// Each call draws a new salt, so two hashes of one password differ, yet both verify. A trailing
// space or an empty password must fail.
TEST(Password, FreshHashesUseNewSaltsAndBothVerify) {
  auto a = HashPassword("s3cret", 1000);
  auto b = HashPassword("s3cret", 1000);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(CheckPassword(*a, "s3cret"));
  EXPECT_TRUE(CheckPassword(*b, "s3cret"));
  EXPECT_FALSE(CheckPassword(*a, "s3cret "));
  EXPECT_FALSE(CheckPassword(*a, ""));
  EXPECT_TRUE(a->starts_with("pbkdf2-sha256:1000:"));
}

// With no strength given, the hash records kPbkdf2Iterations, so a later change to the default
// still verifies old hashes.
TEST(Password, DefaultStrengthIsStoredInTheHash) {
  auto h = HashPassword("pw");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->starts_with("pbkdf2-sha256:" + std::to_string(kPbkdf2Iterations) + ":"));
  EXPECT_TRUE(CheckPassword(*h, "pw"));
}

// The legacy form is exactly the salt, a colon and the digest. Both forms compare passwords
// case-sensitively.
TEST(Password, KnownAnswersOfBothForms) {
  const std::string legacy = std::string(kSalt) + ":" + kLegacyDigest;
  EXPECT_EQ(LegacyPasswordHash(kSalt, "hunter2"), legacy);
  EXPECT_TRUE(CheckPassword(legacy, "hunter2"));
  EXPECT_FALSE(CheckPassword(legacy, "hunter3"));

  const std::string modern = std::string("pbkdf2-sha256:1000:") + kSalt + ":" + kPbkdf2Digest1000;
  EXPECT_TRUE(CheckPassword(modern, "hunter2"));
  EXPECT_FALSE(CheckPassword(modern, "Hunter2"));
}

// Covers zero, negative, non-numeric and too-large iteration counts, an empty salt, and digests
// that are too short or too long. Every one must be rejected rather than parsed partly.
TEST(Password, MalformedStoredTextNeverVerifies) {
  const std::string digest = kPbkdf2Digest1000;
  const std::string salt = kSalt;
  for (const std::string& stored : {
           std::string(""),
           std::string("nocolonatall"),
           salt + kLegacyDigest,                             // separator missing
           salt + ":" + std::string(kLegacyDigest).substr(1),  // digest cut short
           "pbkdf2-sha256:" + salt + ":" + digest,            // iterations missing
           "pbkdf2-sha256:0:" + salt + ":" + digest,
           "pbkdf2-sha256:-5:" + salt + ":" + digest,
           "pbkdf2-sha256:1000x:" + salt + ":" + digest,
           "pbkdf2-sha256:99999999999:" + salt + ":" + digest,
           "pbkdf2-sha256:1000::" + digest,
           "pbkdf2-sha256:1000:" + salt + ":" + digest.substr(2),
           "pbkdf2-sha256:1000:" + salt + ":" + digest + "00",
       }) {
    EXPECT_FALSE(CheckPassword(stored, "hunter2")) << stored;
  }
}

TEST(ApiKey, StoredDigestForm) {
  // SHA-256("abc"), the FIPS 180-2 example.
  EXPECT_EQ(HashApiKey("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The recognizer accepts its own output. The cases below show it rejects a bare or non-hex
  // prefix, uppercase hex and plain keys, so only lowercase hex of full length counts as hashed.
  EXPECT_TRUE(IsHashedApiKey(HashApiKey("anything")));
  for (const char* clear : {"", "abc", "sha256:", "sha256:xyz",
                            "sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
                            "zk-0123456789abcdef"}) {
    EXPECT_FALSE(IsHashedApiKey(clear)) << clear;
  }
}

// RandomHex(12) yields 12 bytes as 24 lowercase hex characters, and two calls differ.
TEST(ApiKey, RandomHexHasTheAskedLength) {
  auto a = RandomHex(12);
  auto b = RandomHex(12);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Role, RanksAndComparisons) {
  struct Case {
    const char* held;
    const char* required;
    bool ok;
  };
  // The cases give the order admin above clinician above readonly. Empty or unknown text ranks
  // like readonly.
  for (const Case& c : std::initializer_list<Case>{
           {"admin", "admin", true},
           {"admin", "readonly", true},
           {"clinician", "readonly", true},
           {"clinician", "admin", false},
           {"readonly", "readonly", true},
           {"readonly", "admin", false},
           {"superuser", "readonly", true},  // unknown text ranks like readonly
           {"superuser", "clinician", false},
           {"Admin", "admin", false},  // roles are case-sensitive
           {"", "readonly", true},
       }) {
    EXPECT_EQ(RoleAtLeast(c.held, c.required), c.ok) << c.held << " vs " << c.required;
  }
}

}  // namespace
}  // namespace zelto::auth
