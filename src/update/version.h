// This build's version and the latest published release.
//
// One VersionState per process holds what /version reports: the build's own version
// and stamp, and what the last release check found. The release check itself lives
// in update/checker.h.
//
// Threading: VersionState is guarded by one reader/writer lock and may be used from
// any thread.
#pragma once

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zelto::update {

struct VersionInfo {
  std::string current;
  std::string build_time;    // left out of JSON when empty
  std::string build_commit;  // left out when empty
  std::string latest;        // release tag as published, "v" kept; left out when empty
  std::string update_url;    // left out when empty
  bool behind = false;
  std::string repo;          // "owner/name"; left out when empty
};

nlohmann::ordered_json ToJson(const VersionInfo& info);

// The first three dot-separated parts as numbers; a part that is not a number, or a
// missing one, reads as 0 ("1.0.0-beta" is 1.0.0).
std::array<long long, 3> ParseVersionParts(std::string_view version);

// Whether `current` is older than `latest`; false when either is empty or they match.
bool VersionOlder(std::string_view current, std::string_view latest);

class VersionState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::hours kCheckInterval{24};

  // The process-wide record, initialised with this build's version and stamp.
  static VersionState& Global();

  explicit VersionState(VersionInfo initial);

  VersionInfo Snapshot() const;

  // Claims a check at `now`: false when the previous one began less than
  // kCheckInterval ago. A claimed check counts even if it later fails.
  bool BeginCheck(TimePoint now);

  void RecordRelease(const std::string& repo, const std::string& latest,
                     const std::string& update_url, bool behind);

 private:
  mutable std::shared_mutex mu_;
  VersionInfo info_;                    // guarded by mu_
  std::optional<TimePoint> last_check_;  // guarded by mu_
};

}  // namespace zelto::update
