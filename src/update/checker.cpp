/*
 * Runs the release check and the thread that repeats it. CheckForUpdates reads the settings,
 * claims a slot through VersionState::BeginCheck, fetches the latest release from the releases
 * API, compares its tag with kVersion and stores the outcome with RecordRelease. UpdateChecker's
 * thread calls it at once and then waits on a condition variable for the 24-hour interval. The
 * destructor sets stopping_, cancels the token so a request in flight ends, then wakes and joins
 * the thread.
 */
#include "update/checker.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "util/build_info.h"
#include "util/env.h"

namespace zelto::update {

namespace {

constexpr std::chrono::seconds kCheckTimeout{12};

std::string TrimmedEnv(const char* name) { return env::GetTrimmed(name); }

std::string LowerEnv(const char* name) {
  std::string s = TrimmedEnv(name);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string UpdateRepoFromEnv() {
  std::string repo = TrimmedEnv("ZELTO_UPDATE_REPO");
  return repo.empty() ? std::string(kDefaultUpdateRepo) : repo;
}

std::string UpdateApiBaseFromEnv() {
  std::string base = TrimmedEnv("ZELTO_UPDATE_API_BASE");
  if (base.empty()) base = std::string(kDefaultUpdateApiBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool UpdatesCheckEnabled() {
  const std::string local_only = LowerEnv("ZELTO_LOCAL_ONLY");
  // Local-only mode wins even when ZELTO_CHECK_UPDATES asks for checks.
  if (local_only == "1" || local_only == "true" || local_only == "yes") return false;
  const std::string check = LowerEnv("ZELTO_CHECK_UPDATES");
  // Any other value, including an unset variable, leaves checks on.
  return !(check == "0" || check == "false" || check == "no");
}

void CheckForUpdates(VersionState& state, const LogFn& log, const CancelToken& cancel) {
  if (!UpdatesCheckEnabled()) {
    log("version: update checks off (settings or Use only this PC)");
    return;
  }
  const std::string repo = UpdateRepoFromEnv();
  // The slot is claimed before the URL is built and validated, so a check that fails afterwards
  // still blocks the next one for 24 hours.
  if (!state.BeginCheck(std::chrono::steady_clock::now())) return;

  const std::string url = UpdateApiBaseFromEnv() + "/repos/" + repo + "/releases/latest";
  // White space in the URL, for example from a repo setting of "a b", stops the check. The URL is
  // masked before it is logged.
  if (url.find_first_of(" \t\r\n") != std::string::npos) {
    log("version: update check error: invalid URL " + net::MaskSecrets(url));
    return;
  }
  const std::string agent = "zelto/" + std::string(kVersion);
  auto reply = net::Get(url, {{"Accept", "application/vnd.github+json"}, {"User-Agent", agent}},
                        kCheckTimeout, cancel);
  if (!reply) {
    log("version: update check failed (network): " + reply.error().message());
    return;
  }
  // The status is not examined: a reply without tag_name (no releases) reads as an
  // empty tag, which is never newer.
  nlohmann::json doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    log("version: update check: bad response: the reply is not a JSON object");
    return;
  }
  std::string tag, page;
  for (auto& [key, member] : {std::pair<const char*, std::string*>{"tag_name", &tag},
                              std::pair<const char*, std::string*>{"html_url", &page}}) {
    auto it = doc.find(key);
    // A missing or null member leaves its string empty.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      log(std::string("version: update check: bad response: ") + key + " is not a string");
      return;
    }
    *member = it->get<std::string>();
  }
  std::string_view bare = tag;
  // "v0.4.0" is compared as "0.4.0"; the stored tag keeps its "v".
  if (bare.starts_with('v')) bare.remove_prefix(1);
  // With kVersion "0.3.0" and tag "v0.3.1", behind is true; an empty tag is never newer.
  const bool behind = VersionOlder(kVersion, bare);
  state.RecordRelease(repo, tag, page, behind);
  if (behind) {
    log("version: UPDATE AVAILABLE " + std::string(kVersion) + " → " + tag + " — " + page);
  } else {
    log("version: up to date (" + std::string(kVersion) + ")");
  }
}

UpdateChecker::UpdateChecker(VersionState& state, LogFn log)
    : state_(state), log_(std::move(log)) {}

UpdateChecker::~UpdateChecker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Cancelling after stopping_ is set makes the in-flight net::Get return early, so join does not
  // wait for the 12-second timeout.
  cancel_.Cancel();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void UpdateChecker::Start() {
  // Repeated calls do nothing while the thread exists. The lambda captures `this`, which the
  // joining destructor keeps valid.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void UpdateChecker::Run() {
  std::unique_lock lock(mu_);
  // The check runs with mu_ released so the destructor can set stopping_ meanwhile. The wait
  // predicate returns at once when stopping_ is already set and ignores spurious wake-ups.
  while (!stopping_) {
    lock.unlock();
    CheckForUpdates(state_, log_, cancel_);
    lock.lock();
    wake_.wait_for(lock, VersionState::kCheckInterval, [this] { return stopping_; });
  }
}

}  // namespace zelto::update
