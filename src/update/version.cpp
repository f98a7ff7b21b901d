/*
 * Compares dotted version strings and keeps the process-wide record behind /version. VersionOlder
 * trims both strings and compares the first three numeric parts from ParseVersionParts.
 * VersionState guards its VersionInfo and the time of the last claimed check with one shared
 * mutex: Snapshot takes a shared lock, and BeginCheck and RecordRelease take exclusive ones.
 */
#include "update/version.h"

#include <charconv>
#include <mutex>

#include "util/build_info.h"

namespace zelto::update {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

long long PartValue(std::string_view part) {
  part = Trim(part);
  // std::from_chars does not accept '+', so "+3" is stripped to 3. "+-3" is left as is and reads
  // as 0.
  if (part.size() > 1 && part.front() == '+' && part[1] != '-') part.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A part with trailing text reads as 0, so the second part of "1.2-rc" is 0.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

}  // namespace

nlohmann::ordered_json ToJson(const VersionInfo& info) {
  nlohmann::ordered_json j;
  j["current"] = info.current;
  if (!info.build_time.empty()) j["build_time"] = info.build_time;
  if (!info.build_commit.empty()) j["build_commit"] = info.build_commit;
  if (!info.latest.empty()) j["latest"] = info.latest;
  if (!info.update_url.empty()) j["update_url"] = info.update_url;
  j["behind"] = info.behind;
  if (!info.repo.empty()) j["repo"] = info.repo;
  return j;
}

std::array<long long, 3> ParseVersionParts(std::string_view version) {
  std::array<long long, 3> parts{0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto dot = version.find('.');
    parts[i] = PartValue(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

bool VersionOlder(std::string_view current, std::string_view latest) {
  current = Trim(current);
  latest = Trim(latest);
  // "1.0" and "1.0.0" parse alike and so compare as not older.
  if (current.empty() || latest.empty() || current == latest) return false;
  const auto a = ParseVersionParts(current);
  const auto b = ParseVersionParts(latest);
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] < b[i]) return true;
    if (a[i] > b[i]) return false;
  }
  return false;
}

VersionState& VersionState::Global() {
  // The static local is built once, on the first call, and its initialisation is thread-safe.
  static VersionState state(VersionInfo{std::string(kVersion), std::string(BuildTime()),
                                        std::string(BuildCommit()), "", "", false, ""});
  return state;
}

VersionState::VersionState(VersionInfo initial) : info_(std::move(initial)) {}

VersionInfo VersionState::Snapshot() const {
  std::shared_lock lock(mu_);
  return info_;
}

bool VersionState::BeginCheck(TimePoint now) {
  std::unique_lock lock(mu_);
  // On the steady clock, a check claimed at hour 0 blocks one at hour 23 and allows one at hour
  // 24. Wall-clock changes do not affect this.
  if (last_check_ && now - *last_check_ < kCheckInterval) return false;
  last_check_ = now;
  return true;
}

void VersionState::RecordRelease(const std::string& repo, const std::string& latest,
                                 const std::string& update_url, bool behind) {
  std::unique_lock lock(mu_);
  info_.repo = repo;
  info_.latest = latest;
  info_.update_url = update_url;
  info_.behind = behind;
}

}  // namespace zelto::update
