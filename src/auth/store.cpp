/*
 * Keeps the users in a map keyed by user name, filled from a JSON file by Load and written back
 * whole by Save. DecodeUsers and EncodeUsers convert between file text and User records. Init
 * builds the one process-wide store: it loads the file, saves again if clear-text keys were
 * hashed, seeds an administrator into an empty store, and then publishes the pointer for
 * ProcessStore. mu_ guards the map, save_mu_ lets one save run at a time, and cache_mu_ guards the
 * record of recent logins that lets Authenticate skip the slow password check.
 */
#include "auth/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/password.h"
#include "auth/role.h"
#include "util/atomic_write.h"
#include "util/env.h"

namespace zelto::auth {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr int kGeneratedPasswordBytes = 12;

// Only A–Z change, so "UserName" becomes "username"; every other byte passes through unchanged.
std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Reads a string member; null counts as absent, any other type is an error.
Status ReadText(const nlohmann::json& value, std::string_view name, std::string* out) {
  if (value.is_null()) return Status::Ok();
  if (!value.is_string()) return Error("json: cannot read " + std::string(name) + ": not a string");
  *out = value.get<std::string>();
  return Status::Ok();
}

// Members missing from the object keep User's defaults, which are empty strings and active false.
// Each matching member overwrites the field, so when both "Role" and "role" appear, the later one
// in the object's key order wins.
Result<User> DecodeUser(const nlohmann::json& obj) {
  if (!obj.is_object()) return Error("json: a user must be an object");
  User u;
  for (const auto& [name, value] : obj.items()) {
    const std::string key = LowerAscii(name);
    Status st;
    if (key == "username") st = ReadText(value, "username", &u.username);
    else if (key == "password_hash") st = ReadText(value, "password_hash", &u.password_hash);
    else if (key == "role") st = ReadText(value, "role", &u.role);
    else if (key == "api_key") st = ReadText(value, "api_key", &u.api_key);
    else if (key == "active") {
      if (value.is_boolean()) u.active = value.get<bool>();
      else if (!value.is_null()) st = Error("json: cannot read active: not a boolean");
    }
    if (!st) return st.error();
  }
  return u;
}

std::string EnvOrEmpty(const char* name) { return env::Get(name); }

std::once_flag g_init_once;
// This is atomic so ProcessStore can read it without a lock. It is stored only after Init has
// loaded and seeded, so a reader sees either null or a finished store.
std::atomic<Store*> g_store{nullptr};  // set once under g_init_once, never freed

}  // namespace

// Parsing without exceptions turns a syntax error into a discarded value. A document holding only
// null reads as no users. An object or any other non-list is an error, and one bad user fails the
// whole list.
Result<std::vector<User>> DecodeUsers(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("invalid JSON in user file");
  if (doc.is_null()) return std::vector<User>{};
  if (!doc.is_array()) return Error("json: the user file must hold a list of users");
  std::vector<User> users;
  for (const auto& item : doc) {
    auto u = DecodeUser(item);
    if (!u) return u.error();
    users.push_back(std::move(*u));
  }
  return users;
}

// ordered_json keeps insertion order, so each user is written as username, password_hash, role,
// active, then api_key, which is left out when empty.
std::string EncodeUsers(const std::vector<User>& users) {
  ordered_json list = ordered_json::array();
  for (const auto& u : users) {
    ordered_json o;
    o["username"] = u.username;
    o["password_hash"] = u.password_hash;
    o["role"] = u.role;
    o["active"] = u.active;
    if (!u.api_key.empty()) o["api_key"] = u.api_key;
    list.push_back(std::move(o));
  }
  return list.dump(2) + "\n";
}

// Each Store gets a fresh random key, so cached logins never outlive the process. If no random
// bytes can be had, the key stays empty and the login cache is off.
Store::Store(fs::path file) : file_(std::move(file)), fingerprint_key_([] {
  auto key = RandomHex(32);
  return key ? *key : std::string();
}()) {}

// The file is read and decoded before any lock is taken, so a read or decode failure leaves the
// current users untouched.
Result<Store::LoadOutcome> Store::Load() {
  LoadOutcome outcome;
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(file_, ec) && !ec) return outcome;  // no file yet: normal
    return Error("open " + file_.string() + ": " + std::strerror(errno));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error("read " + file_.string() + ": " + std::strerror(errno));
  outcome.file_found = true;
  auto users = DecodeUsers(buf.str());
  if (!users) return users.error();
  std::unique_lock lock(mu_);
  users_.clear();
  for (auto& u : *users) {
    // Clear-text keys are hashed in memory only. keys_hashed tells the caller to Save so the file
    // catches up.
    if (!u.api_key.empty() && !IsHashedApiKey(u.api_key)) {
      u.api_key = HashApiKey(u.api_key);
      outcome.keys_hashed = true;
    }
    users_[u.username] = std::move(u);
  }
  return outcome;
}

// The slow derivation runs before the write lock is taken, so lookups are not blocked. Save runs
// after the lock is released because Save takes mu_ shared itself. The replacement user has no API
// key.
Status Store::AddUser(const std::string& username, std::string_view password,
                      const std::string& role) {
  auto hash = HashPassword(password);
  if (!hash) return hash.error();
  {
    std::unique_lock lock(mu_);
    users_[username] = User{username, *hash, role, true, ""};
  }
  return Save();
}

// save_mu_ is held across the snapshot and the write, so a later save can never be overtaken by an
// older snapshot. Users are written in user-name order. A missing folder is created with mode
// 0755, and a failure to set that mode is ignored.
Status Store::Save() const {
  std::lock_guard save_lock(save_mu_);
  std::vector<User> users;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, u] : users_) users.push_back(u);
  }
  std::error_code ec;
  const fs::path dir = file_.parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms(0755), ec);
  }
  return WriteFileAtomic(file_, EncodeUsers(users), 0600);
}

// The user is copied under the shared lock and checked outside it. Unknown and inactive users fail
// at once. A cache hit skips key derivation, and a full match is remembered for the next call.
std::optional<User> Store::Authenticate(const std::string& username,
                                        std::string_view password) const {
  User user;
  {
    std::shared_lock lock(mu_);
    auto it = users_.find(username);
    if (it == users_.end() || !it->second.active) return std::nullopt;
    user = it->second;
  }
  if (CachedLoginMatches(user, password)) return user;
  if (!CheckPassword(user.password_hash, password)) return std::nullopt;
  RememberLogin(user, password);
  return user;
}

// The given key is hashed like the stored keys and compared with each active user's digest. The
// first match in user-name order wins.
std::optional<User> Store::AuthenticateByKey(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  const std::string digest = HashApiKey(key);
  std::shared_lock lock(mu_);
  for (const auto& [name, u] : users_) {
    if (u.active && !u.api_key.empty() && ConstantTimeEquals(u.api_key, digest)) return u;
  }
  return std::nullopt;
}

std::size_t Store::size() const {
  std::shared_lock lock(mu_);
  return users_.size();
}

// The NUL separator keeps ("ab", "c") apart from ("a", "bc"). The cache holds only this raw
// HMAC-SHA-256, never the password itself.
std::string Store::LoginFingerprint(std::string_view username, std::string_view password) const {
  std::string message = std::string(username) + '\0' + std::string(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), fingerprint_key_.data(), static_cast<int>(fingerprint_key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// An entry counts only while the hash it was recorded with is still the user's hash, so replacing
// the user through AddUser voids it.
bool Store::CachedLoginMatches(const User& user, std::string_view password) const {
  if (fingerprint_key_.empty()) return false;
  const std::string fp = LoginFingerprint(user.username, password);
  std::lock_guard lock(cache_mu_);
  auto it = logins_.find(user.username);
  return it != logins_.end() && it->second.first == user.password_hash &&
         ConstantTimeEquals(it->second.second, fp);
}

void Store::RememberLogin(const User& user, std::string_view password) const {
  if (fingerprint_key_.empty()) return;
  std::string fp = LoginFingerprint(user.username, password);
  std::lock_guard lock(cache_mu_);
  logins_[user.username] = {user.password_hash, std::move(fp)};
}

// Only the first call runs the body; later calls return an empty report. If Load fails, the empty
// store is still published, with no save and no seeding. An administrator is seeded whenever no
// users loaded: no file, a null document or an empty list.
InitReport Init(const fs::path& data_dir) {
  InitReport report;
  std::call_once(g_init_once, [&] {
    auto* store = new Store(data_dir / "users.json");
    auto loaded = store->Load();
    if (!loaded) {
      report.log_lines.push_back("auth: load users: " + loaded.error().message());
    } else {
      if (loaded->keys_hashed) {
        if (auto st = store->Save(); !st) {
          report.log_lines.push_back("auth: save users: " + st.error().message());
        }
      }
      if (store->size() == 0) {
        std::string password = EnvOrEmpty("ZELTO_ADMIN_PASSWORD");
        bool generated = false;
        if (password.empty()) {
          auto random = RandomHex(kGeneratedPasswordBytes);
          if (!random) {
            report.log_lines.push_back("auth: seed admin: " +
                                       Error::Wrap("auth: hash password", random.error()).message());
          } else {
            password = *random;
            generated = true;
          }
        }
        if (generated) {
          report.log_lines.push_back(
              "auth: ZELTO_ADMIN_PASSWORD not set — generated admin password. Save it "
              "immediately; it will not be shown again.");
          report.generated_password = password;
        }
        if (!password.empty()) {
          if (auto st = store->AddUser("admin", password, std::string(kRoleAdmin)); !st) {
            report.log_lines.push_back("auth: seed admin: " + st.error().message());
          }
        }
      }
    }
    g_store.store(store);
  });
  return report;
}

const Store* ProcessStore() {
  return g_store.load();
}

}  // namespace zelto::auth
