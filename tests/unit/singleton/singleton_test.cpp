/*
 * Checks the startup helpers that decide where Zelto listens and whether another copy already
 * holds the port. Environment-driven functions (ListenAddr, ShouldOpenBrowser) are run under
 * ScopedEnv, which puts each variable back after every case. Instance rules decide which request
 * may shut a running copy down, and Instance JSON plus RFC 3339 parsing carry a copy's identity.
 * Port checks bind real loopback sockets and a small httplib health server to tell a free port, a
 * foreign holder and a running copy apart.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <thread>

#include "singleton/browser.h"
#include "singleton/instance.h"
#include "singleton/listen_addr.h"
#include "singleton/port_check.h"

namespace zelto::singleton {
namespace {

using namespace std::chrono_literals;

class ScopedEnv {
 public:
  // Only the first Set of a name saves its value, so after several Sets the destructor restores
  // what was there before the first. nullopt records "was unset", which is kept apart from an
  // empty string.
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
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

TEST(ListenAddr, Table) {
  struct Case {
    const char* addr;
    const char* lan;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, nullptr, "127.0.0.1:8990"},
           {"", nullptr, "127.0.0.1:8990"},
           {"9000", nullptr, "127.0.0.1:9000"},
           {" 9000 ", nullptr, "127.0.0.1:9000"},
           {":9000", nullptr, "127.0.0.1:9000"},
           {"0.0.0.0:9000", nullptr, "127.0.0.1:9000"},
           {"0.0.0.0:9000", "yes", "0.0.0.0:9000"},
           {"127.0.0.1:9000", "1", "0.0.0.0:9000"},
           {"127.0.0.1:9000", "TRUE", "0.0.0.0:9000"},
           {"127.0.0.1:9000", "on", "127.0.0.1:9000"},
           {"localhost:", nullptr, "127.0.0.1:8990"},
           {"[::1]:9000", nullptr, "[::1]:9000"},
           {"::1:9000", nullptr, "127.0.0.1:8990"},
           {"192.168.0.10:7000", nullptr, "192.168.0.10:7000"},
       }) {
    // A fresh ScopedEnv per row puts both variables back before the next row runs.
    ScopedEnv env;
    env.Set("ZELTO_LISTEN_ADDR", c.addr);
    env.Set("ZELTO_BIND_LAN", c.lan);
    EXPECT_EQ(ListenAddr(), c.want) << (c.addr ? c.addr : "(unset)") << " lan=" << (c.lan ? c.lan : "-");
  }
}

TEST(ListenAddr, BrowserBaseAndPort) {
  struct Case {
    const char* addr;
    const char* url;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1:9000", "http://127.0.0.1:9000"},
           {"0.0.0.0:9000", "http://127.0.0.1:9000"},
           {":9000", "http://127.0.0.1:9000"},
           {"[::]:9000", "http://127.0.0.1:9000"},
           {"[::1]:9000", "http://[::1]:9000"},
           {"localhost:", "http://localhost:8990"},
           {"garbage", "http://127.0.0.1:8990"},
       }) {
    EXPECT_EQ(BrowserBaseURL(c.addr), c.url) << c.addr;
  }
  EXPECT_EQ(PortFromAddr("[::1]:9000"), "9000");
  EXPECT_EQ(PortFromAddr("9000"), "9000");
}

TEST(Instance, SameFileRules) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Paths match after ".." and "." are resolved. A ".old" name matches a zelto-named file in the
  // same folder (zelto, zelto-new). Names compare with case, and an empty path never matches.
  for (const Case& c : std::initializer_list<Case>{
           {"/opt/z/zelto", "/opt/z/zelto", true},
           {"/opt/z/./bin/../zelto", "/opt/z/zelto", true},
           {"/opt/z/zelto.old", "/opt/z/zelto", true},
           {"/opt/z/zelto.old", "/opt/z/zelto-new", true},
           {"/opt/y/zelto.old", "/opt/z/zelto", false},
           {"/opt/z/zelto", "/opt/y/zelto", false},
           {"/opt/z/ZELTO.OLD", "/opt/z/zelto", false},  // names compare as the file system does
           {"/opt/z/other", "/opt/z/zelto", false},
           {"", "", false},
           {"/opt/z/zelto", "", false},
       }) {
    EXPECT_EQ(SameZeltoFile(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(Instance, ShutdownNeedsAllFourChecks) {
  const std::string self = "/opt/z/zelto";
  struct Case {
    const char* method;
    const char* remote;
    bool origin;
    const char* takeover;
    bool allowed;
  };
  // Allowed only when the method is exactly "POST", the remote is a literal loopback address (not
  // the name localhost), the origin flag is false and the takeover path is the same file as self.
  // Each failing row breaks exactly one of the four.
  for (const Case& c : std::initializer_list<Case>{
           {"POST", "127.0.0.1", false, "/opt/z/zelto", true},
           {"POST", "::1", false, "/opt/z//zelto", true},
           {"POST", "127.0.0.1", false, "/opt/z/sub/../zelto", true},
           {"GET", "127.0.0.1", false, "/opt/z/zelto", false},
           {"post", "127.0.0.1", false, "/opt/z/zelto", false},
           {"POST", "192.168.1.20", false, "/opt/z/zelto", false},
           {"POST", "localhost", false, "/opt/z/zelto", false},
           {"POST", "127.0.0.1", true, "/opt/z/zelto", false},
           {"POST", "127.0.0.1", false, "/opt/other/zelto", false},
           {"POST", "127.0.0.1", false, "", false},
       }) {
    EXPECT_EQ(ShutdownAllowed(c.method, c.remote, c.origin, c.takeover, self), c.allowed)
        << c.method << " " << c.remote << " origin=" << c.origin << " " << c.takeover;
  }
  // A copy that moved aside accepts its successor at the original path.
  EXPECT_TRUE(ShutdownAllowed("POST", "127.0.0.1", false, "/opt/z/zelto", "/opt/z/zelto.old"));
}

TEST(Instance, JsonRoundTripAndTimestamps) {
  // Self reports this process. The JSON must begin with pid then exe and end in a newline, and the
  // round trip must keep started to the nanosecond.
  const Instance me = Self();
  EXPECT_EQ(me.pid, getpid());
  EXPECT_FALSE(me.exe.empty());
  EXPECT_LE(me.started, std::chrono::system_clock::now());
  const std::string json = InstanceJson(me);
  EXPECT_TRUE(json.starts_with("{\"pid\":" + std::to_string(getpid()) + ",\"exe\":"));
  EXPECT_TRUE(json.ends_with("\n"));
  auto back = ParseInstanceJson(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, me.pid);
  EXPECT_EQ(back->exe, me.exe);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(back->started - me.started).count(),
            0);

  struct Case {
    const char* text;
    std::optional<long long> unix_ms;
  };
  // Offsets move the clock to the same instant: 04:04:05.25+01:00 is 03:04:05.25Z, and
  // 22:04:05-05:00 on the previous day is 03:04:05Z. A space separator, a missing zone, Feb 30 and
  // a dot with no digits are refused.
  for (const Case& c : std::initializer_list<Case>{
           {"2026-01-02T03:04:05Z", 1767323045000},
           {"2026-01-02T03:04:05.5Z", 1767323045500},
           {"2026-01-02T04:04:05.25+01:00", 1767323045250},
           {"2026-01-01T22:04:05-05:00", 1767323045000},
           {"2026-01-02 03:04:05Z", std::nullopt},
           {"2026-01-02T03:04:05", std::nullopt},
           {"2026-02-30T03:04:05Z", std::nullopt},
           {"2026-01-02T03:04:05.Z", std::nullopt},
           {"", std::nullopt},
       }) {
    auto t = ParseRfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.unix_ms.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
                *c.unix_ms)
          << c.text;
    }
  }
  // Rejected: a non-object, a pid given as a string, and a started value that is not a timestamp.
  for (const char* bad : {"[]", "{\"pid\":\"1\"}", "{\"started\":\"yesterday\"}", "not json"}) {
    EXPECT_FALSE(ParseInstanceJson(bad)) << bad;
  }
}

TEST(PortCheck, FreeBusyAndTheMessage) {
  // A listening socket on a kernel-chosen port that never answers HTTP, so the check must report
  // this process as the holder and not as a running copy.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  EXPECT_FALSE(PortFree(address));
  auto busy = CheckPortBeforeListen(address);  // a silent socket: not one of us
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->holding_zelto);
  EXPECT_EQ(busy->pid, std::to_string(getpid()));
  EXPECT_EQ(busy->process_name, "unit_singleton");
  // Once the socket closes, the port is free and CheckPortBeforeListen reports nothing.
  close(fd);
  EXPECT_TRUE(PortFree(address));
  EXPECT_FALSE(CheckPortBeforeListen(address));

  // The message takes the port from the address. An empty PID gives "unknown program", and an
  // unknown name falls back to "PID " plus the number.
  EXPECT_EQ(PortTakenMessage("127.0.0.1:8990", PortBusy{false, "42", "python3"}),
            "Port 8990 is already in use by python3 (PID 42), not Zelto.\nClose that program or "
            "change ZELTO_LISTEN_ADDR in Settings, then start Zelto again.");
  EXPECT_EQ(PortTakenMessage("127.0.0.1:8990", PortBusy{false, "", ProcessNameForPID("")}),
            "Port 8990 is already in use by unknown program, not Zelto.\nClose that program or "
            "change ZELTO_LISTEN_ADDR in Settings, then start Zelto again.");
  EXPECT_EQ(ProcessNameForPID("999999999"), "PID 999999999");
}

TEST(PortCheck, RecognisesACopyByItsHealthReply) {
  httplib::Server server;
  std::string reply;
  int status = 200;
  // The handler reads `reply` and `status` by reference, so each case changes the answer without
  // restarting the server.
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(reply, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";

  struct Case {
    int status;
    const char* body;
    bool ours;
  };
  // A copy is recognised only on status 200 with ok as the boolean true and an id that is missing
  // or equals zelto after trimming and ignoring case.
  for (const Case& c : std::initializer_list<Case>{
           {200, R"({"ok":true,"id":"zelto","version":"0.3.0"})", true},
           {200, R"({"ok":true,"id":" Zelto "})", true},
           {200, R"({"ok":true})", true},
           {200, R"({"ok":true,"id":"other-tool"})", false},
           {200, R"({"ok":false,"id":"zelto"})", false},
           {200, R"({"ok":"true","id":"zelto"})", false},
           {503, R"({"ok":true,"id":"zelto"})", false},
           {200, "<html>", false},
       }) {
    reply = c.body;
    status = c.status;
    EXPECT_EQ(IsZeltoServing(base), c.ours) << c.status << " " << c.body;
  }
  reply = R"({"ok":true,"id":"zelto"})";
  status = 200;
  // With a good health reply the wait succeeds at once and the port check marks the holder as
  // Zelto. After stop, a 300 ms wait must give up.
  EXPECT_TRUE(WaitUntilZeltoHealth(base, 2s));
  auto busy = CheckPortBeforeListen("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->holding_zelto);
  server.stop();
  t.join();
  EXPECT_FALSE(WaitUntilZeltoHealth(base, 300ms));
}

TEST(Browser, OpenSwitch) {
  struct Case {
    const char* value;
    bool open;
  };
  // The browser opens when the variable is unset, empty or a false-like word (0, no, OFF, spaced
  // false). Any other value, "maybe" included, keeps it closed.
  for (const Case& c : std::initializer_list<Case>{{nullptr, true}, {"", true}, {"0", true},
                                                   {"no", true}, {"OFF", true}, {" false ", true},
                                                   {"1", false}, {"yes", false}, {"true", false},
                                                   {"on", false}, {"maybe", false}}) {
    ScopedEnv env;
    env.Set("ZELTO_NO_BROWSER", c.value);
    EXPECT_EQ(ShouldOpenBrowser(), c.open) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace zelto::singleton
