/*
 * Tests the update-check pieces: parsing and ordering of version strings, the JSON reply built
 * from a VersionInfo, the once-per-day claim on VersionState, the environment switches, and
 * CheckForUpdates end to end against an HTTP server on a loopback port. ScopedEnv sets variables
 * for one test and puts them back in its destructor, so each case starts from the process's own
 * environment. ReleaseServer answers the latest-release path with whatever status and body Reply
 * last set, and it records each request. RunCheck gives every check a fresh VersionState, so the
 * daily claim never blocks the next run.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "update/checker.h"
#include "update/version.h"

namespace zelto::update {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // The first Set of a name saves its prior value, and later Sets of that name leave the saved
  // value alone. The destructor therefore restores what was there before the test, not an
  // intermediate value. A null value unsets the variable.
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // nullopt marks a variable that was unset, which differs from one set to the empty string;
      // the destructor unsets the first and sets the second again.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Builds a record with only the current version filled; every other member keeps its default.
VersionInfo Info(const char* current) {
  VersionInfo info;
  info.current = current;
  return info;
}

TEST(Version, PartsAndOrdering) {
  // Each part is read as a number. Text after the number is dropped ("1.0.0-beta" gives 1, 0, 0),
  // spaces are trimmed, a missing part is 0, an unreadable part ("x") is 0, and parts past the
  // third are ignored.
  EXPECT_EQ(ParseVersionParts("1.2.3"), (std::array<long long, 3>{1, 2, 3}));
  EXPECT_EQ(ParseVersionParts("1.0.0-beta"), (std::array<long long, 3>{1, 0, 0}));
  EXPECT_EQ(ParseVersionParts(" 2 . 5 "), (std::array<long long, 3>{2, 5, 0}));
  EXPECT_EQ(ParseVersionParts("x.7"), (std::array<long long, 3>{0, 7, 0}));
  EXPECT_EQ(ParseVersionParts("1.2.3.4"), (std::array<long long, 3>{1, 2, 3}));

  struct Case {
    const char* current;
    const char* latest;
    bool older;
  };
  // "1.0.0-beta" is newer than 0.3.0 but not newer than 1.0.0, since its suffix is dropped and
  // both give 1, 0, 0. An empty or blank string on either side, or a latest that is not a version,
  // never counts as older, and "0.3" equals "0.3.0".
  for (const Case& c : std::initializer_list<Case>{
           {"0.3.0", "0.3.1", true},
           {"0.3.0", "0.3.0", false},
           {"0.3.0", "0.10.0", true},  // numbers, not text
           {"0.3.0", "0.2.9", false},
           {"0.3.0", "1.0.0-beta", true},
           {"1.0.0", "1.0.0-beta", false},
           {"0.3.0", "", false},
           {"", "1.0.0", false},
           {"0.3.0", "  ", false},
           {"0.3", "0.3.0", false},
           {"0.3.0", "garbage", false},
       }) {
    EXPECT_EQ(VersionOlder(c.current, c.latest), c.older) << c.current << " < " << c.latest;
  }
}

TEST(Version, ReplyLeavesOutEmptyMembers) {
  // The braced order is current, build_time, build_commit, latest, update_url, behind, repo, as
  // the second expected string shows. Empty strings are left out of the reply, but behind is
  // written even when false.
  VersionInfo info{"0.3.0", "", "", "", "", false, ""};
  EXPECT_EQ(ToJson(info).dump(), R"({"current":"0.3.0","behind":false})");
  info = {"0.3.0", "2026-01-01T00:00:00Z", "abc123", "v0.3.1", "https://r/1", true, "o/n"};
  // The expected text also pins the key order to the member order, so reordering the members in
  // ToJson fails this test.
  EXPECT_EQ(ToJson(info).dump(),
            R"({"current":"0.3.0","build_time":"2026-01-01T00:00:00Z","build_commit":"abc123",)"
            R"("latest":"v0.3.1","update_url":"https://r/1","behind":true,"repo":"o/n"})");
}

TEST(Version, ChecksAreClaimedOncePerDay) {
  VersionState state(Info("0.3.0"));
  // A fixed time point keeps the test independent of the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  EXPECT_TRUE(state.BeginCheck(t0));
  EXPECT_FALSE(state.BeginCheck(t0 + 1h));
  EXPECT_FALSE(state.BeginCheck(t0 + 23h + 59min));
  // A new check is allowed again exactly 24 hours after the last claim, so the boundary itself
  // counts as a new day.
  EXPECT_TRUE(state.BeginCheck(t0 + 24h));
}

TEST(Version, SwitchesFromTheEnvironment) {
  struct Case {
    const char* local_only;
    const char* check;
    bool on;
  };
  // ZELTO_LOCAL_ONLY turns checks off when it reads as true ("yes", "1", or " TRUE " after
  // trimming), and it wins over ZELTO_CHECK_UPDATES; "no" leaves checks on. ZELTO_CHECK_UPDATES
  // turns checks off only for a false word such as "0", "False" or " no". "off" is not among those
  // words and leaves checks on.
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, nullptr, true},
           {"yes", nullptr, false},
           {" TRUE ", "1", false},
           {"1", nullptr, false},
           {"no", nullptr, true},
           {nullptr, "0", false},
           {nullptr, "False", false},
           {nullptr, " no", false},
           {nullptr, "off", true},
       }) {
    // A new ScopedEnv per case restores both variables before the next case runs.
    ScopedEnv env;
    env.Set("ZELTO_LOCAL_ONLY", c.local_only);
    env.Set("ZELTO_CHECK_UPDATES", c.check);
    EXPECT_EQ(UpdatesCheckEnabled(), c.on)
        << (c.local_only ? c.local_only : "-") << "/" << (c.check ? c.check : "-");
  }
  ScopedEnv env;
  env.Set("ZELTO_UPDATE_REPO", "  me/fork ");
  env.Set("ZELTO_UPDATE_API_BASE", "http://127.0.0.1:1/");
  // Both values are trimmed, and the API base also loses its trailing slash.
  EXPECT_EQ(UpdateRepoFromEnv(), "me/fork");
  EXPECT_EQ(UpdateApiBaseFromEnv(), "http://127.0.0.1:1");
  env.Set("ZELTO_UPDATE_REPO", "");
  env.Set("ZELTO_UPDATE_API_BASE", nullptr);
  // An empty repository falls back to the default, just as an unset API base does.
  EXPECT_EQ(UpdateRepoFromEnv(), kDefaultUpdateRepo);
  EXPECT_EQ(UpdateApiBaseFromEnv(), kDefaultUpdateApiBase);
}

// A stand-in for the releases API: answers the latest-release query of one repository.
class ReleaseServer {
 public:
  // The route accepts any owner/name pair. The handler runs on the server thread while the test
  // reads its records, so it stores the path, Accept and User-Agent under mu_.
  ReleaseServer() {
    server_.Get(R"(/repos/([^/]+)/([^/]+)/releases/latest)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  ++hits_;
                  last_path_ = req.path;
                  last_accept_ = req.get_header_value("Accept");
                  last_agent_ = req.get_header_value("User-Agent");
                  res.status = status_;
                  res.set_content(body_, "application/json");
                });
    // The OS picks a free loopback port, and Base() turns that port into the URL the checker is
    // pointed at.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor waits for is_running before returning, so the first request cannot arrive
    // before the server accepts connections.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop must come before join, because listen_after_bind returns only after stop; the other order
  // blocks forever.
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }
  // The new status and body apply to every later request until changed. Reply takes the same lock
  // as the handler, so a request sees either the old pair or the new one.
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

  // These are public so tests can read the last request's details; hold mu_ while doing so.
  std::mutex mu_;
  std::string last_path_, last_accept_, last_agent_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  int status_ = 200;
  std::string body_;
  int hits_ = 0;
};

struct CheckRun {
  VersionInfo info;
  std::vector<std::string> log;
};

// Build time and commit are set to non-empty values, and the result is read back through Snapshot
// once the check returns. A new state per run keeps the once-per-day claim from suppressing later
// runs in the same test.
CheckRun RunCheck() {
  VersionInfo initial = Info("0.3.0");
  initial.build_time = "t";
  initial.build_commit = "c";
  VersionState state(initial);
  CheckRun run;
  // Every log line is appended to run.log, so tests can count lines as well as read them.
  CheckForUpdates(state, [&](const std::string& line) { run.log.push_back(line); }, CancelToken());
  run.info = state.Snapshot();
  return run;
}

TEST(UpdateCheck, AgainstALocalReleaseServer) {
  ReleaseServer releases;
  ScopedEnv env;
  // Points the checker at the local server and enables checks by clearing both switches.
  env.Set("ZELTO_UPDATE_API_BASE", releases.Base().c_str());
  env.Set("ZELTO_UPDATE_REPO", "acme/zelto");
  env.Set("ZELTO_LOCAL_ONLY", nullptr);
  env.Set("ZELTO_CHECK_UPDATES", nullptr);

  releases.Reply(200, R"({"tag_name":"v0.3.1","html_url":"https://example.test/r/v0.3.1"})");
  CheckRun behind = RunCheck();
  EXPECT_TRUE(behind.info.behind);
  EXPECT_EQ(behind.info.latest, "v0.3.1");
  EXPECT_EQ(behind.info.update_url, "https://example.test/r/v0.3.1");
  EXPECT_EQ(behind.info.repo, "acme/zelto");
  ASSERT_EQ(behind.log.size(), 1u);
  EXPECT_EQ(behind.log[0],
            "version: UPDATE AVAILABLE 0.3.0 → v0.3.1 — https://example.test/r/v0.3.1");
  {
    std::lock_guard lock(releases.mu_);
    // The request path is built from the repository name, the Accept header is the versioned JSON
    // media type, and the User-Agent carries the current version.
    EXPECT_EQ(releases.last_path_, "/repos/acme/zelto/releases/latest");
    EXPECT_EQ(releases.last_accept_, "application/vnd.github+json");
    EXPECT_EQ(releases.last_agent_, "zelto/0.3.0");
  }

  // A leading "v" is ignored when comparing, yet latest keeps the tag exactly as received; an
  // equal or older tag logs "up to date".
  for (const char* tag : {"v0.3.0", "0.3.0", "v0.2.9"}) {
    releases.Reply(200, std::string(R"({"tag_name":")") + tag + R"(","html_url":"u"})");
    CheckRun same = RunCheck();
    EXPECT_FALSE(same.info.behind) << tag;
    EXPECT_EQ(same.info.latest, tag);
    ASSERT_EQ(same.log.size(), 1u);
    EXPECT_EQ(same.log[0], "version: up to date (0.3.0)");
  }

  releases.Reply(200, R"({"tag_name":"v0.10.0","html_url":"u"})");
  // 0.10.0 is newer than 0.3.0 because the parts compare as numbers.
  EXPECT_TRUE(RunCheck().info.behind);

  // A repository without releases answers 404 without tag_name: up to date.
  releases.Reply(404, R"({"message":"Not Found","documentation_url":"https://docs"})");
  CheckRun none = RunCheck();
  EXPECT_FALSE(none.info.behind);
  EXPECT_EQ(none.info.latest, "");
  EXPECT_EQ(none.info.repo, "acme/zelto");
  ASSERT_EQ(none.log.size(), 1u);
  EXPECT_EQ(none.log[0], "version: up to date (0.3.0)");

  // A body that is not JSON, JSON that is not an object, and a tag_name that is not a string all
  // log a bad-response line.
  for (const char* bad : {"<html>rate limited</html>", "[1,2]", R"({"tag_name":5})"}) {
    releases.Reply(200, bad);
    CheckRun broken = RunCheck();
    EXPECT_EQ(broken.info.latest, "") << bad;
    EXPECT_EQ(broken.info.repo, "") << bad;  // the record is left as it was
    ASSERT_EQ(broken.log.size(), 1u);
    EXPECT_TRUE(broken.log[0].starts_with("version: update check: bad response: ")) << bad;
  }
}

TEST(UpdateCheck, OffSwitchMakesNoRequestAndNetworkFailuresAreLogged) {
  ReleaseServer releases;
  releases.Reply(200, R"({"tag_name":"v9.0.0","html_url":"u"})");
  ScopedEnv env;
  env.Set("ZELTO_UPDATE_API_BASE", releases.Base().c_str());
  env.Set("ZELTO_LOCAL_ONLY", "yes");
  // With checks off, the server sees no request and the log line gives the reason.
  CheckRun off = RunCheck();
  EXPECT_EQ(releases.hits(), 0);
  EXPECT_FALSE(off.info.behind);
  ASSERT_EQ(off.log.size(), 1u);
  EXPECT_EQ(off.log[0], "version: update checks off (settings or Use only this PC)");

  env.Set("ZELTO_LOCAL_ONLY", nullptr);
  env.Set("ZELTO_CHECK_UPDATES", "0");
  RunCheck();
  EXPECT_EQ(releases.hits(), 0);

  env.Set("ZELTO_CHECK_UPDATES", nullptr);
  // This address is expected to refuse the connection; the failure is logged as a network error
  // that starts with the request method.
  env.Set("ZELTO_UPDATE_API_BASE", "http://127.0.0.1:1");
  CheckRun failed = RunCheck();
  ASSERT_EQ(failed.log.size(), 1u);
  EXPECT_TRUE(failed.log[0].starts_with("version: update check failed (network): GET "))
      << failed.log[0];
}

TEST(UpdateCheck, SecondCheckWithinADayDoesNothing) {
  ReleaseServer releases;
  releases.Reply(200, R"({"tag_name":"v0.3.1","html_url":"u"})");
  ScopedEnv env;
  env.Set("ZELTO_UPDATE_API_BASE", releases.Base().c_str());
  env.Set("ZELTO_LOCAL_ONLY", nullptr);
  env.Set("ZELTO_CHECK_UPDATES", nullptr);
  VersionState state(Info("0.3.0"));
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };
  CheckForUpdates(state, sink, CancelToken());
  // The second call on the same state finds today's check already claimed, so it makes no request
  // and logs nothing.
  CheckForUpdates(state, sink, CancelToken());
  EXPECT_EQ(releases.hits(), 1);
  EXPECT_EQ(log.size(), 1u);
}

}  // namespace
}  // namespace zelto::update
