// The user store: data/users.json with hashed passwords, roles and API keys.
//
// The file is a JSON list of users, indented by two spaces, mode 0600, rewritten
// atomically (temporary file in the same folder, flushed, renamed over the old one).
// It is read once at start-up and written by AddUser(); a file that cannot be read or
// decoded is never overwritten. API keys written into the file in the clear are
// replaced by their digest the next time the store loads it.
//
// Threading: all methods are safe to call concurrently. Lookups take the read lock,
// updates the write lock; files are written outside the lock, one save at a time.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace zelto::auth {

struct User {
  std::string username;
  std::string password_hash;
  std::string role;
  bool active = false;
  std::string api_key;  // "sha256:<hex>" once loaded; empty = no key
};

class Store {
 public:
  explicit Store(std::filesystem::path file);

  struct LoadOutcome {
    bool file_found = false;
    bool keys_hashed = false;  // clear-text keys were replaced; the file needs a save
  };
  // Replaces the users with the file's. A missing file is not an error. On any other
  // failure the store stays empty.
  Result<LoadOutcome> Load();

  // Stores an active user (replacing one of the same name, its API key dropped) and
  // saves the file.
  Status AddUser(const std::string& username, std::string_view password,
                 const std::string& role);

  // Writes every user to the file.
  Status Save() const;

  std::optional<User> Authenticate(const std::string& username, std::string_view password) const;
  std::optional<User> AuthenticateByKey(std::string_view key) const;

  std::size_t size() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  bool CachedLoginMatches(const User& user, std::string_view password) const;
  void RememberLogin(const User& user, std::string_view password) const;
  std::string LoginFingerprint(std::string_view username, std::string_view password) const;

  const std::filesystem::path file_;
  mutable std::shared_mutex mu_;
  std::map<std::string, User> users_;  // guarded by mu_
  mutable std::mutex save_mu_;         // one file write at a time

  // Successful password checks, so that Basic authentication on every request does not
  // pay the key derivation each time: user -> (stored hash, keyed fingerprint).
  const std::string fingerprint_key_;
  mutable std::mutex cache_mu_;
  mutable std::unordered_map<std::string, std::pair<std::string, std::string>> logins_;
};

// Decodes the user file's text. Member names match without regard to case; unknown
// members are ignored; a later duplicate user name replaces an earlier one.
Result<std::vector<User>> DecodeUsers(std::string_view text);
std::string EncodeUsers(const std::vector<User>& users);

// What Init did, for start-up to report: lines for the log, and the generated
// administrator password, which start-up shows once on standard error only.
struct InitReport {
  std::vector<std::string> log_lines;
  std::string generated_password;
};

// Opens data_dir/users.json as the process-wide store, seeding an administrator
// ("admin", ZELTO_ADMIN_PASSWORD or a generated password) when the file holds no user.
// Only the first call in a process does anything.
InitReport Init(const std::filesystem::path& data_dir);

// The process-wide store, or null before Init.
const Store* ProcessStore();

}  // namespace zelto::auth
