/*
 * Tests the user store and the authentication gate built on it. A fixture writes a JSON user file
 * with six users and loads it into a Store. Tests then check password and API-key login, the
 * gate's verdict for each Authorization header and required role, the current-user and /me
 * replies, and that saving writes key digests with the expected file modes. Standalone tests cover
 * missing, malformed and duplicate-user files, Basic header parsing and the ZELTO_AUTH switch. The
 * Basic helper encodes headers by hand, so the parser is checked against a separate encoder.
 */
#include "auth/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/identity.h"
#include "auth/password.h"
#include "support/temp_dir.h"

namespace zelto::auth {
namespace {

namespace fs = std::filesystem;
using zelto::testing::TempDir;

// Streams the whole file into a string through its buffer, so the saved bytes can be compared
// exactly or searched for a key.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so paths inside a fresh subfolder work. The temporary ofstream
// is flushed and closed at the end of the statement, so the text is on disk before a Store opens
// the file.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Dereferences HashPassword's result without a check, so the helper assumes hashing these fixed
// test passwords succeeds; 1000 is passed unchanged as its second argument.
std::string Hash(const std::string& pw) { return *HashPassword(pw, 1000); }

// Base64-encodes "user:pw" with '=' padding and prefixes "Basic ". Example: Basic("a", "b")
// encodes the 3 bytes of "a:b" as one group of four characters with no padding, while Basic("",
// "") encodes the single byte ":" as two characters plus "==".
std::string Basic(const std::string& user, const std::string& pw) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + pw;
  std::string out;
  // Each pass packs up to three bytes into the top of a 24-bit value v and emits four 6-bit
  // indices into kAlphabet.
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // When the group ran out of bytes, '=' replaces the characters that would come only from the
    // missing bytes.
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return "Basic " + out;
}

// A user file with one user of each kind the gate distinguishes.
class StoreFixture : public ::testing::Test {
 protected:
  // The users cover each case the tests use. root, doc and odd have the roles admin, clinician and
  // an unknown one. reader's members are spelled in other letter cases and include an unknown
  // "note". gone is inactive but has a key, and nokey holds an empty api_key.
  void SetUp() override {
    nlohmann::json users = nlohmann::json::array({
        {{"username", "root"}, {"password_hash", Hash("rootpw")}, {"role", "admin"},
         {"active", true}},
        {{"Username", "reader"}, {"PASSWORD_HASH", Hash("readpw")}, {"Role", "readonly"},
         {"Active", true}, {"api_key", "reader-key-1234"}, {"note", "unknown members are ignored"}},
        {{"username", "doc"}, {"password_hash", Hash("docpw")}, {"role", "clinician"},
         {"active", true}},
        {{"username", "odd"}, {"password_hash", Hash("oddpw")}, {"role", "wizard"},
         {"active", true}},
        {{"username", "gone"}, {"password_hash", Hash("gonepw")}, {"role", "admin"},
         {"active", false}, {"api_key", "gone-key"}},
        {{"username", "nokey"}, {"password_hash", Hash("x")}, {"role", "admin"},
         {"active", true}, {"api_key", ""}},
    });
    WriteFile(dir_ / "users.json", users.dump(2));
    store_ = std::make_unique<Store>(dir_ / "users.json");
    auto loaded = store_->Load();
    // An ASSERT in SetUp stops the test before its body runs, and the message shows why Load
    // failed.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // The file holds clear api_key values, so Load reports that it hashed keys. After a Save,
    // reloading the same file reports false, as ClearKeysAreStoredAsDigestsAfterSave checks.
    EXPECT_TRUE(loaded->keys_hashed);
  }

  // Declared before store_, so it is destroyed after the Store that points into its folder.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreFixture, PasswordAndKeyAuthentication) {
  EXPECT_TRUE(store_->Authenticate("root", "rootpw"));
  EXPECT_TRUE(store_->Authenticate("root", "rootpw"));  // second time from the login cache
  EXPECT_FALSE(store_->Authenticate("root", "rootpw2"));
  EXPECT_FALSE(store_->Authenticate("nobody", "rootpw"));
  EXPECT_FALSE(store_->Authenticate("gone", "gonepw"));  // inactive

  auto by_key = store_->AuthenticateByKey("reader-key-1234");
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->username, "reader");
  EXPECT_FALSE(store_->AuthenticateByKey("gone-key"));  // inactive
  // User nokey stores an empty api_key, so this also shows that an empty key matches no user.
  EXPECT_FALSE(store_->AuthenticateByKey(""));
  // A prefix of a real key is rejected, so matching is on the whole key.
  EXPECT_FALSE(store_->AuthenticateByKey("reader-key-123"));
  // The stored digest itself is not a key.
  EXPECT_FALSE(store_->AuthenticateByKey(HashApiKey("reader-key-1234")));
}

TEST_F(StoreFixture, GateVerdicts) {
  struct Case {
    std::string authorization;
    std::string role;
    bool pass;
    int status;
    std::string message;
    bool challenge;
  };
  // Each row gives the Authorization header, the required role, the expected pass, status, message
  // and whether a challenge is sent. A failed Bearer key gets no challenge; a missing or failed
  // Basic login does. Roles rank admin above clinician above readonly, and the unknown role
  // "wizard" passes only the readonly gate.
  const std::vector<Case> cases = {
      {"", "readonly", false, 401, "authentication required", true},
      {Basic("root", "rootpw"), "admin", true, 200, "", false},
      {Basic("root", "wrong"), "readonly", false, 401, "invalid credentials", true},
      {Basic("gone", "gonepw"), "readonly", false, 401, "invalid credentials", true},
      {"Bearer reader-key-1234", "readonly", true, 200, "", false},
      {"Bearer reader-key-1234", "admin", false, 403, "insufficient role", false},
      {"Bearer nope", "readonly", false, 401, "invalid api key", false},
      {"Bearer ", "readonly", false, 401, "invalid api key", false},
      // Lower-case "bearer" is not a key; as Basic credentials it is missing.
      {"bearer reader-key-1234", "readonly", false, 401, "authentication required", true},
      {Basic("reader", "readpw"), "admin", false, 403, "insufficient role", false},
      {Basic("doc", "docpw"), "readonly", true, 200, "", false},
      {Basic("doc", "docpw"), "admin", false, 403, "insufficient role", false},
      {Basic("odd", "oddpw"), "readonly", true, 200, "", false},
      {Basic("odd", "oddpw"), "clinician", false, 403, "insufficient role", false},
      {"Basic !!!notbase64", "readonly", false, 401, "authentication required", true},
  };
  for (const Case& c : cases) {
    GateVerdict v = CheckGate(store_.get(), true, c.authorization, c.role);
    EXPECT_EQ(v.pass, c.pass) << c.authorization << " @" << c.role;
    // Status, message and challenge are compared only for denials; a passing verdict's other
    // fields are not checked.
    if (!c.pass) {
      EXPECT_EQ(v.status, c.status) << c.authorization;
      EXPECT_EQ(v.message, c.message) << c.authorization;
      EXPECT_EQ(v.challenge, c.challenge) << c.authorization;
    }
    // With authentication off every request passes every gate.
    EXPECT_TRUE(CheckGate(store_.get(), false, c.authorization, "admin").pass);
  }
  // With authentication on but no store, every request passes.
  EXPECT_TRUE(CheckGate(nullptr, true, "", "admin").pass);
}

// With authentication off, the identity is "anonymous" with the admin role. The reply bodies are
// compared as exact text, so the JSON member order matters.
TEST_F(StoreFixture, CurrentUserAndMeReplies) {
  Identity anon = CurrentUser(store_.get(), false, "");
  EXPECT_TRUE(anon.ok);
  EXPECT_EQ(anon.username, "anonymous");
  EXPECT_EQ(anon.role, "admin");
  MeReply me = MeReplyFor(anon, false);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body,
            R"({"authenticated":true,"username":"anonymous","role":"admin","auth_enabled":false})");

  Identity reader = CurrentUser(store_.get(), true, "Bearer reader-key-1234");
  EXPECT_TRUE(reader.ok);
  EXPECT_EQ(reader.username, "reader");
  EXPECT_EQ(MeReplyFor(reader, true).body,
            R"({"authenticated":true,"username":"reader","role":"readonly","auth_enabled":true})");

  EXPECT_EQ(CurrentUser(store_.get(), true, Basic("doc", "docpw")).role, "clinician");
  // A failed key does not fall back to Basic credentials.
  Identity failed = CurrentUser(store_.get(), true, "Bearer wrong");
  EXPECT_FALSE(failed.ok);
  // A failed login still carries role readonly, and its /me reply gives a 401 body with only
  // "authenticated" and "role".
  EXPECT_EQ(failed.role, "readonly");
  MeReply denied = MeReplyFor(failed, true);
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, R"({"authenticated":false,"role":"readonly"})");
}

// Saving replaces each clear key with its HashApiKey digest and writes JSON with a 2-space indent.
// The reloaded store still accepts the clear key, since it matches against the digest, and it
// keeps all 6 users, inactive ones included.
TEST_F(StoreFixture, ClearKeysAreStoredAsDigestsAfterSave) {
  ASSERT_TRUE(store_->Save().ok());
  const std::string text = ReadFile(dir_ / "users.json");
  EXPECT_EQ(text.find("reader-key-1234"), std::string::npos);
  EXPECT_NE(text.find(HashApiKey("reader-key-1234")), std::string::npos);
  EXPECT_NE(text.find("\n  {\n    \"username\""), std::string::npos) << text;  // 2-space indent

  Store again(dir_ / "users.json");
  auto loaded = again.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->keys_hashed);
  EXPECT_TRUE(again.AuthenticateByKey("reader-key-1234"));
  EXPECT_TRUE(again.Authenticate("doc", "docpw"));
  EXPECT_EQ(again.size(), 6u);
}

// AddUser on an existing name replaces that user: the new password and role apply, the old
// password and API key stop working, and the user is active.
TEST_F(StoreFixture, AddUserReplacesAndDropsTheKey) {
  ASSERT_TRUE(store_->AddUser("reader", "newpw", "admin").ok());
  EXPECT_FALSE(store_->AuthenticateByKey("reader-key-1234"));
  EXPECT_FALSE(store_->Authenticate("reader", "readpw"));
  auto u = store_->Authenticate("reader", "newpw");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->role, "admin");
  EXPECT_TRUE(u->active);

  struct stat st {};
  ASSERT_EQ(stat((dir_ / "users.json").c_str(), &st), 0);
  // The rewritten user file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files left beside it.
  int entries = 0;
  // Only users.json may remain in the folder, so any temporary file from the save must be gone.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A missing file is not an error: Load succeeds with file_found false and no users. The first
// AddUser creates the missing data folder with mode 0755, and DecodeUsers reads the written file
// back independently of the Store.
TEST(Store, MissingFileLoadsEmptyAndSaveCreatesTheFolder) {
  TempDir dir;
  Store store(dir / "data" / "users.json");
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->file_found);
  EXPECT_EQ(store.size(), 0u);
  ASSERT_TRUE(store.AddUser("admin", "pw", "admin").ok());
  EXPECT_TRUE(fs::is_directory(dir / "data"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto users = DecodeUsers(ReadFile(dir / "data" / "users.json"));
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].username, "admin");
  EXPECT_TRUE(CheckPassword((*users)[0].password_hash, "pw"));
}

TEST(Store, BadFilesFailToLoadAndStayUntouched) {
  // The bad inputs are, in order: text that is not JSON, an object instead of an array, a
  // non-string username, a non-boolean active, and an array element that is not an object.
  for (const std::string& bad : {
           std::string("{not json"),
           std::string(R"({"username":"a"})"),
           std::string(R"([{"username":5}])"),
           std::string(R"([{"username":"a","active":"yes"}])"),
           std::string(R"(["a"])"),
       }) {
    // A new TempDir each pass keeps one bad file from affecting the next.
    TempDir dir;
    WriteFile(dir / "users.json", bad);
    Store store(dir / "users.json");
    EXPECT_FALSE(store.Load().ok()) << bad;
    EXPECT_EQ(store.size(), 0u);
    // A failed Load leaves the file byte-for-byte unchanged.
    EXPECT_EQ(ReadFile(dir / "users.json"), bad);
  }
}

// When a username appears twice, the later entry replaces the earlier one, giving 2 users. User b
// has no "active" member and is treated as inactive, so its correct password is refused.
TEST(Store, LaterDuplicateReplacesEarlierAndMissingActiveMeansInactive) {
  TempDir dir;
  WriteFile(dir / "users.json",
            nlohmann::json::array({{{"username", "a"}, {"password_hash", Hash("one")},
                                    {"role", "admin"}, {"active", true}},
                                   {{"username", "a"}, {"password_hash", Hash("two")},
                                    {"role", "admin"}, {"active", true}},
                                   {{"username", "b"}, {"password_hash", Hash("bpw")},
                                    {"role", "admin"}}})
                .dump());
  Store store(dir / "users.json");
  ASSERT_TRUE(store.Load().ok());
  EXPECT_EQ(store.size(), 2u);
  EXPECT_FALSE(store.Authenticate("a", "one"));
  EXPECT_TRUE(store.Authenticate("a", "two"));
  EXPECT_FALSE(store.Authenticate("b", "bpw"));
}

// The scheme word matches in any letter case. The password is everything after the first colon, so
// "p:w" survives. An empty user and password are accepted, while missing padding, '=' in the
// middle, another scheme or a bare "Basic" fail.
TEST(BasicAuth, Parsing) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  for (const Case& c : std::vector<Case>{
           {Basic("alice", "pw"), true, "alice", "pw"},
           {Basic("alice", "p:w"), true, "alice", "p:w"},
           {Basic("", ""), true, "", ""},
           {"basic " + Basic("a", "b").substr(6), true, "a", "b"},
           {"BASIC " + Basic("a", "b").substr(6), true, "a", "b"},
           {"Basic YWxpY2U=", false, "", ""},  // "alice": no colon
           {"Basic YWxpY2U6cHc", false, "", ""},  // padding missing
           {"Basic YW=xpY2U6", false, "", ""},
           {"Bearer abc", false, "", ""},
           {"Basic", false, "", ""},
       }) {
    std::string user, password;
    EXPECT_EQ(ParseBasicAuth(c.header, &user, &password), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

// Only the exact strings "true" and "1" turn authentication on. An unset variable, an empty
// string, another letter case, surrounding spaces and other words all leave it off.
TEST(Enabled, OnlyExactTrueOrOne) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, false}, {"", false}, {"true", true}, {"1", true}, {"TRUE", false},
           {"true ", false}, {" 1", false}, {"yes", false}}) {
    if (c.value) {
      setenv("ZELTO_AUTH", c.value, 1);
    } else {
      unsetenv("ZELTO_AUTH");
    }
    EXPECT_EQ(Enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
  // Clears the variable afterwards so later tests in the process do not see the last value.
  unsetenv("ZELTO_AUTH");
}

}  // namespace
}  // namespace zelto::auth
