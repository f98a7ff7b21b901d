// The release check: at start and every 24 hours, ask the releases API whether a newer
// release than this build exists, and record the answer in VersionState for /version.
// Nothing is downloaded; the result is only logged and reported.
//
// Settings (read at each check): ZELTO_UPDATE_REPO ("owner/name"), ZELTO_UPDATE_API_BASE
// (the releases API's base address), and the switch of UpdatesCheckEnabled().
//
// Threading: UpdateChecker owns its thread; destroying it cancels a check in flight and
// joins the thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "update/version.h"
#include "util/cancel.h"

namespace zelto::update {

inline constexpr std::string_view kDefaultUpdateRepo = "zelto-ai/zelto";
inline constexpr std::string_view kDefaultUpdateApiBase = "https://api.github.com";

using LogFn = std::function<void(const std::string&)>;

std::string UpdateRepoFromEnv();
std::string UpdateApiBaseFromEnv();

// False while "use only this PC" (ZELTO_LOCAL_ONLY: 1, true, yes) is on, or when
// ZELTO_CHECK_UPDATES is 0, false or no (trimmed, any case).
bool UpdatesCheckEnabled();

// One check against `state`, logging through `log`.
void CheckForUpdates(VersionState& state, const LogFn& log, const CancelToken& cancel);

class UpdateChecker {
 public:
  UpdateChecker(VersionState& state, LogFn log);
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // Checks at once on the checker's thread, then on every 24-hour tick.
  void Start();

 private:
  void Run();

  VersionState& state_;
  const LogFn log_;
  CancelToken cancel_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace zelto::update
