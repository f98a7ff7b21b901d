// The access pieces against the real executable: users and the role gate, the rate
// limiter, the single-instance guard with its takeover, and the release check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "auth/password.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServerOptions;
using testing::ServerProcess;

// Builds an HTTP Basic header by base64-encoding "user:pw" by hand. Each group of three bytes
// becomes four alphabet characters, and a short final group is padded with '='. Example: "ab" is
// 0x61 0x62, so v = 0x616200, whose 6-bit groups 24, 22, 8 give "YWI" plus one '=', i.e. "YWI=".
std::string Basic(const std::string& user, const std::string& pw) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + pw;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return "Basic " + out;
}

httplib::Headers Auth(const std::string& value) { return {{"Authorization", value}}; }

// The tests use only the status this request gets from the access checks, never the content of a
// completion.
const char* kChatBody = R"({"model":"x","messages":[{"role":"user","content":"hi"}]})";

// Users written before start: an administrator (hash of the older single-HMAC form,
// as a hand-edited file would hold), a readonly user with a clear-text API key, an
// inactive administrator.
std::string UsersFile() {
  // Two records carry an API key. The inactive record's key and password are both expected to be
  // refused below even though they are correct.
  nlohmann::json users = nlohmann::json::array({
      {{"username", "boss"},
       {"password_hash", auth::LegacyPasswordHash("0123456789abcdef0123456789abcdef", "bosspw")},
       {"role", "admin"},
       {"active", true}},
      {{"username", "viewer"},
       {"password_hash", *auth::HashPassword("viewpw", 1000)},
       {"role", "readonly"},
       {"active", true},
       {"api_key", "zk-viewer-0123456789"}},
      {{"username", "former"},
       {"password_hash", *auth::HashPassword("formerpw", 1000)},
       {"role", "admin"},
       {"active", false},
       {"api_key", "zk-former"}},
  });
  return users.dump(2);
}

// With ZELTO_AUTH unset, the server reports an anonymous administrator, lets chat past the gate,
// and answers a POST to /auth/me with 405 and a plain line.
TEST(Auth, OffLetsEveryoneInAsAdministrator) {
  ServerProcess zelto;
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  auto me = zelto.Get("/auth/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(me->body,
            R"({"authenticated":true,"username":"anonymous","role":"admin","auth_enabled":false})");
  auto chat = zelto.Post("/v1/chat/completions", kChatBody);
  ASSERT_TRUE(chat);
  EXPECT_NE(chat->status, 401);
  EXPECT_NE(chat->status, 403);
  auto post_me = zelto.Post("/auth/me", "{}");
  ASSERT_TRUE(post_me);
  EXPECT_EQ(post_me->status, 405);
  EXPECT_EQ(post_me->body, "method not allowed\n");

  // Authentication stays off for values that are not exactly "true" or "1".
  for (const char* value : {"TRUE", "true "}) {
    // Each value gets a fresh process and temporary folder, so one run's settings cannot leak into
    // the next.
    ServerProcess other;
    other.SetEnv("ZELTO_AUTH", value);
    ASSERT_TRUE(other.Start()) << other.Stderr();
    auto r = other.Get("/auth/me");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << value;
    EXPECT_NE(r->body.find("\"anonymous\""), std::string::npos) << value;
  }
}

TEST(Auth, OnChecksCredentialsKeysAndRoles) {
  ServerProcess zelto;
  zelto.WriteFile("data/users.json", UsersFile());
  zelto.SetEnv("ZELTO_AUTH", "true");
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();

  // challenge says whether the reply must carry the Basic WWW-Authenticate header; failed Bearer
  // keys are expected to carry none.
  struct Case {
    std::string authorization;
    int status;
    std::string body;
    bool challenge;
  };
  // The rows are: no header; a wrong password; an inactive user with its right password; an
  // unknown key; the inactive user's key; and a lower-case "bearer" scheme. The last is not taken
  // as a key and gets the missing-credentials reply with a challenge.
  for (const Case& c : std::vector<Case>{
           {"", 401, "authentication required\n", true},
           {Basic("boss", "wrong"), 401, "invalid credentials\n", true},
           {Basic("former", "formerpw"), 401, "invalid credentials\n", true},
           {"Bearer nope", 401, "invalid api key\n", false},
           {"Bearer zk-former", 401, "invalid api key\n", false},
           {"bearer zk-viewer-0123456789", 401, "authentication required\n", true},
       }) {
    auto r = zelto.Post("/v1/chat/completions", kChatBody, "application/json",
                        c.authorization.empty() ? httplib::Headers{} : Auth(c.authorization));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.authorization;
    EXPECT_EQ(r->body, c.body) << c.authorization;
    // Every refusal is plain text, even on the chat route, which takes JSON.
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), c.challenge ? "Basic realm=\"Zelto\"" : "")
        << c.authorization;
  }

  // Good credentials pass the readonly gate of the chat route.
  for (const std::string& good : {Basic("boss", "bosspw"), std::string("Bearer zk-viewer-0123456789"),
                                  Basic("viewer", "viewpw")}) {
    auto r = zelto.Post("/v1/chat/completions", kChatBody, "application/json", Auth(good));
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 401) << good;
    EXPECT_NE(r->status, 403) << good;
  }

  auto anon = zelto.Get("/auth/me");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  // Unauthenticated /auth/me answers 401 with a JSON body rather than the plain-text refusal used
  // elsewhere.
  EXPECT_EQ(anon->body, R"({"authenticated":false,"role":"readonly"})");
  auto viewer = zelto.Get("/auth/me", Auth("Bearer zk-viewer-0123456789"));
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->status, 200);
  EXPECT_EQ(viewer->body,
            R"({"authenticated":true,"username":"viewer","role":"readonly","auth_enabled":true})");
  auto boss = zelto.Get("/auth/me", Auth(Basic("boss", "bosspw")));
  ASSERT_TRUE(boss);
  EXPECT_EQ(boss->status, 200);
  EXPECT_NE(boss->body.find(R"("username":"boss","role":"admin")"), std::string::npos);

  // The clear-text key was replaced by its digest on disk; no administrator was seeded.
  const fs::path users = zelto.work_dir() / "data" / "users.json";
  std::ifstream in(users);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("zk-viewer-0123456789"), std::string::npos) << text;
  EXPECT_NE(text.find(auth::HashApiKey("zk-viewer-0123456789")), std::string::npos);
  // The rewritten file must still parse as JSON; parse with exceptions off returns a discarded
  // value instead of throwing.
  EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
  EXPECT_EQ(text.find("\"username\": \"admin\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(users.c_str(), &st), 0);
  // Only the owner may read or write the rewritten users file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Auth, GeneratedAdminPasswordReachesTheConsoleOnly) {
  ServerProcess zelto;
  zelto.SetEnv("ZELTO_AUTH", "1");
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  const std::string err = zelto.Stderr();
  const std::string notice =
      "auth: ZELTO_ADMIN_PASSWORD not set — generated admin password. Save it immediately; it "
      "will not be shown again.";
  ASSERT_NE(err.find(notice), std::string::npos) << err;
  std::smatch m;
  const std::string after = err.substr(err.find(notice) + notice.size());
  // The password must follow the notice as a line of its own: a date and time prefix, then 24
  // lowercase hex characters.
  ASSERT_TRUE(std::regex_search(after, m, std::regex(R"(\n[0-9/]+ [0-9:]+ ([0-9a-f]{24})\n)")))
      << after;
  const std::string password = m[1];

  const std::string log = zelto.LogFile();
  EXPECT_NE(log.find(notice), std::string::npos) << log;
  // The notice reaches both outputs, while the password line must appear on standard error alone.
  EXPECT_EQ(log.find(password), std::string::npos) << "the password reached the log file";

  // The captured password must actually work as the admin login, not merely be printed.
  auto me = zelto.Get("/auth/me", Auth(Basic("admin", password)));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_NE(me->body.find(R"("username":"admin","role":"admin")"), std::string::npos);
  // The data folder is created at start even though the test wrote no file into it.
  EXPECT_TRUE(fs::is_directory(zelto.work_dir() / "data"));
}

TEST(Auth, CorruptUserFileIsKeptAndRefusesEveryone) {
  ServerProcess zelto;
  // A truncated JSON file. The server still starts and logs the load failure. It refuses even the
  // ZELTO_ADMIN_PASSWORD credentials and leaves the file byte for byte as written instead of
  // replacing it.
  zelto.WriteFile("data/users.json", "[{\"username\": ");
  zelto.SetEnv("ZELTO_AUTH", "true");
  zelto.SetEnv("ZELTO_ADMIN_PASSWORD", "pw");
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  EXPECT_NE(zelto.Stderr().find("auth: load users: "), std::string::npos);
  auto r = zelto.Get("/auth/me", Auth(Basic("admin", "pw")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  std::ifstream in(zelto.work_dir() / "data" / "users.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[{\"username\": ");
}

TEST(RateLimit, TwentyAtOnceThenRetryAfterOnChatOnly) {
  ServerProcess zelto;
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  auto client = zelto.Client();  // one kept-alive connection: requests follow at once
  int allowed = 0;
  std::optional<httplib::Response> refused;
  // At most 60 attempts are made. The loop stops at the first 429, and at least 20 must have
  // passed before it.
  for (int i = 0; i < 60 && !refused; ++i) {
    auto r = client->Post("/v1/chat/completions", kChatBody, "application/json");
    ASSERT_TRUE(r);
    if (r->status == 429) {
      refused = r.value();
    } else {
      ++allowed;
    }
  }
  ASSERT_TRUE(refused) << "no request was refused";
  EXPECT_GE(allowed, 20);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  // The refusal body is JSON text, yet Content-Type says plain text; both are checked exactly.
  EXPECT_EQ(refused->body, "{\"error\":\"rate limit exceeded\"}\n");
  EXPECT_EQ(refused->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // Another client behind a local proxy has its own bucket; other routes are free.
  auto proxied = client->Post("/v1/chat/completions", {{"X-Forwarded-For", "10.1.2.3"}},
                              kChatBody, "application/json");
  // This goes over the same exhausted connection, so only a separate bucket keyed by the forwarded
  // address explains its success.
  ASSERT_TRUE(proxied);
  EXPECT_NE(proxied->status, 429);
  // Forty health checks, twice the burst, all pass on the same connection, so the limit covers the
  // chat route only.
  for (int i = 0; i < 40; ++i) {
    auto h = client->Get("/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
  }
}

TEST(SingleInstance, SecondCopyExitsZeroWhileTheFirstServes) {
  ServerProcess first;
  ASSERT_TRUE(first.Start()) << first.Stderr();
  ServerOptions opts;
  opts.env["ZELTO_LISTEN_ADDR"] = std::to_string(first.port());  // a bare port
  // The second copy never serves, so waiting for its readiness would time out; the test waits for
  // its exit instead.
  opts.wait_ready = false;
  ServerProcess second(opts);
  ASSERT_TRUE(second.Start());
  auto status = second.WaitExit(30s);
  ASSERT_TRUE(status) << second.Stderr();
  // Finding a running copy is not a failure, so the second process must exit with status 0.
  EXPECT_EQ(*status, 0);
  EXPECT_NE(second.Stderr().find("Zelto is already running; opening its page."), std::string::npos)
      << second.Stderr();
  auto h = first.Get("/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

TEST(SingleInstance, AnotherProgramOnThePortIsNamed) {
  httplib::Server other;
  // A plain HTTP server inside this test process whose /health answers 404, so the port is held by
  // something that does not answer like Zelto.
  other.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  // bind_to_any_port picks a free port. listen_after_bind runs on its own thread, and the loop
  // waits until that thread is accepting.
  const int port = other.bind_to_any_port("127.0.0.1");
  std::thread t([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::sleep_for(1ms);

  ServerOptions opts;
  opts.env["ZELTO_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port);
  opts.wait_ready = false;
  ServerProcess zelto(opts);
  ASSERT_TRUE(zelto.Start());
  auto status = zelto.WaitExit(30s);
  // The foreign server stops only after the child has exited, so the port stays busy for the whole
  // of its check.
  other.stop();
  t.join();
  ASSERT_TRUE(status) << zelto.Stderr();
  EXPECT_EQ(*status, 0);
  // The holder is named by process name and PID, which here is this test binary's own PID, since
  // the foreign server runs inside it.
  const std::string expected = "Port " + std::to_string(port) +
                               " is already in use by integration_acc (PID " +
                               std::to_string(getpid()) +
                               "), not Zelto.\nClose that program or change ZELTO_LISTEN_ADDR "
                               "in Settings, then start Zelto again.";
  EXPECT_NE(zelto.Stderr().find(expected), std::string::npos) << zelto.Stderr();
  EXPECT_NE(zelto.Stderr().find("Press Enter to close..."), std::string::npos);
}

// A non-loopback address of this machine, or empty.
std::string LanAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) found = buf;
  }
  freeifaddrs(list);
  return found;
}

TEST(SingleInstance, ShutdownRefusesEachFailedCheckThenObeys) {
  ServerOptions opts;
  const int port = testing::FreeLoopbackPort();
  opts.env["ZELTO_LISTEN_ADDR"] = "0.0.0.0:" + std::to_string(port);
  opts.env["ZELTO_BIND_LAN"] = "yes";
  ServerProcess zelto(opts);
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();

  auto inst = zelto.Get("/instance");
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->status, 200);
  auto doc = nlohmann::json::parse(inst->body);
  EXPECT_EQ(doc["pid"], zelto.pid());
  const std::string exe = doc["exe"];
  // The reported exe must be the resolved path of the built binary, the value later sent back in
  // X-Zelto-Takeover.
  EXPECT_EQ(fs::path(exe), fs::canonical(std::string(ZELTO_TEST_BIN_DIR) + "/zelto"));
  EXPECT_TRUE(std::regex_match(doc["started"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")));

  auto expect_refused = [&](const httplib::Result& r, const char* what) {
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 403) << what;
    EXPECT_EQ(r->body, "not allowed\n") << what;
  };
  // Each refused request breaks one condition: the method, a foreign Origin, a takeover header
  // naming another executable, a missing header, or a non-loopback source.
  expect_refused(zelto.Send("GET", "/instance/shutdown", "", {{"X-Zelto-Takeover", exe}}), "GET");
  expect_refused(zelto.Send("POST", "/instance/shutdown", "",
                            {{"X-Zelto-Takeover", exe}, {"Origin", "http://evil.example"}}),
                 "Origin");
  expect_refused(zelto.Send("POST", "/instance/shutdown", "",
                            {{"X-Zelto-Takeover", "/usr/bin/zelto"}}),
                 "other executable");
  expect_refused(zelto.Send("POST", "/instance/shutdown"), "no header");
  const std::string lan = LanAddress();
  if (!lan.empty()) {
    httplib::Client remote(lan, port);
    expect_refused(remote.Post("/instance/shutdown", {{"X-Zelto-Takeover", exe}}, "", "text/plain"),
                   "from another address");
  }
  // None of the refused requests may have stopped the server.
  EXPECT_TRUE(zelto.running());

  // Only a loopback POST without Origin, whose header equals the reported exe, shuts the server
  // down, and the process then exits with status 0.
  auto ok = zelto.Send("POST", "/instance/shutdown", "", {{"X-Zelto-Takeover", exe}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"ok\":true}");
  auto status = zelto.WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The skip comes last, so every other check has already run on hosts without such an address.
  if (lan.empty()) GTEST_SKIP() << "no non-loopback address to test the remote refusal";
}

TEST(SingleInstance, NewerBuildTakesOverFromTheOldOne) {
  // An installed copy in a folder of its own.
  testing::TempDir install;
  const fs::path bin = ZELTO_TEST_BIN_DIR;
  // Copies the executable and the shared libraries beside it, so the copy runs from a folder of
  // its own.
  for (const auto& entry : fs::directory_iterator(bin)) {
    const std::string name = entry.path().filename().string();
    if (name == "zelto" || name.find(".so") != std::string::npos) {
      // copy_symlinks keeps library links as links instead of copying their targets.
      fs::copy(entry.path(), install / name, fs::copy_options::copy_symlinks);
    }
  }
  ServerOptions old_opts;
  old_opts.binary = (install / "zelto").string();
  ServerProcess old_copy(old_opts);
  ASSERT_TRUE(old_copy.Start()) << old_copy.Stderr();

  // The update: the running executable is moved aside and a new build put in its place.
  fs::rename(install / "zelto", install / "zelto.old");
  std::this_thread::sleep_for(20ms);  // a modification time clearly after the old start
  fs::copy_file(bin / "zelto", install / "zelto");
  auto moved = old_copy.Get("/instance");
  ASSERT_TRUE(moved);
  // After the rename, the running process reports the moved file, zelto.old, as its exe.
  EXPECT_EQ(nlohmann::json::parse(moved->body)["exe"], (install / "zelto.old").string());

  ServerOptions new_opts;
  new_opts.binary = (install / "zelto").string();
  // Pointing the new build at the old copy's address makes it meet that running copy at start.
  new_opts.env["ZELTO_LISTEN_ADDR"] = old_copy.addr();
  new_opts.wait_ready = false;  // the old copy answers /health until it has gone
  ServerProcess new_copy(new_opts);
  ASSERT_TRUE(new_copy.Start());
  // The old copy must exit with status 0. Only then may the new one report the replacement and
  // become ready.
  auto old_status = old_copy.WaitExit(30s);
  ASSERT_TRUE(old_status) << old_copy.Stderr();
  EXPECT_EQ(*old_status, 0);
  ASSERT_TRUE(new_copy.WaitForStderr(
      "Replaced the older running copy of Zelto with this newer build.", 30s))
      << new_copy.Stderr();
  ASSERT_TRUE(new_copy.WaitReady(30s)) << new_copy.Stderr();
  auto now = new_copy.Get("/instance");
  ASSERT_TRUE(now);
  auto doc = nlohmann::json::parse(now->body);
  EXPECT_EQ(doc["pid"], new_copy.pid());
  EXPECT_EQ(doc["exe"], (install / "zelto").string());
}

// A stand-in for the releases API.
class ReleaseServer {
 public:
  // Answers any /repos/OWNER/NAME/releases/latest request with the fixed body. Each requested path
  // is recorded under the mutex, since httplib runs handlers on its own worker threads.
  explicit ReleaseServer(std::string body) : body_(std::move(body)) {
    server_.Get(R"(/repos/([^/]+)/([^/]+)/releases/latest)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  paths_.push_back(req.path);
                  res.set_content(body_, "application/json");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop ends listen_after_bind, which lets the thread be joined.
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, so the caller never reads while a handler appends.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string body_;
  std::vector<std::string> paths_;
};

TEST(Version, ReleaseCheckFillsTheVersionReply) {
  ReleaseServer releases(R"({"tag_name":"v0.3.1","html_url":"https://example.test/releases/v0.3.1"})");
  ServerProcess zelto;
  zelto.SetEnv("ZELTO_UPDATE_API_BASE", releases.Base());
  zelto.SetEnv("ZELTO_UPDATE_REPO", "acme/zelto");
  // Unsetting ZELTO_CHECK_UPDATES leaves the check at its default, which this test expects to be
  // on.
  zelto.UnsetEnv("ZELTO_CHECK_UPDATES");
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  ASSERT_TRUE(zelto.WaitForStderr(
      "version: UPDATE AVAILABLE 0.3.0 → v0.3.1 — https://example.test/releases/v0.3.1", 20s))
      << zelto.Stderr();
  auto v = zelto.Get("/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  auto doc = nlohmann::ordered_json::parse(v->body);
  EXPECT_EQ(doc["current"], "0.3.0");
  EXPECT_EQ(doc["latest"], "v0.3.1");
  EXPECT_EQ(doc["update_url"], "https://example.test/releases/v0.3.1");
  EXPECT_EQ(doc["behind"], true);
  EXPECT_EQ(doc["repo"], "acme/zelto");
  EXPECT_EQ(releases.paths(), std::vector<std::string>{"/repos/acme/zelto/releases/latest"});
}

TEST(Version, LocalOnlySwitchesTheCheckOff) {
  ReleaseServer releases(R"({"tag_name":"v9.9.9","html_url":"u"})");
  ServerProcess zelto;
  zelto.SetEnv("ZELTO_UPDATE_API_BASE", releases.Base());
  // ZELTO_LOCAL_ONLY must turn the check off even though the check's own variable is unset.
  zelto.SetEnv("ZELTO_LOCAL_ONLY", "yes");
  zelto.UnsetEnv("ZELTO_CHECK_UPDATES");
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  ASSERT_TRUE(zelto.WaitForStderr("version: update checks off (settings or Use only this PC)", 20s))
      << zelto.Stderr();
  auto v = zelto.Get("/version");
  ASSERT_TRUE(v);
  auto doc = nlohmann::ordered_json::parse(v->body);
  std::vector<std::string> keys;
  // ordered_json keeps the server's member order, so the first and last keys can be checked.
  // latest and repo must be absent, not null.
  for (auto& [k, _] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "current");
  EXPECT_EQ(keys.back(), "behind");
  EXPECT_EQ(doc.count("latest"), 0u);
  EXPECT_EQ(doc.count("repo"), 0u);
  EXPECT_EQ(doc["behind"], false);
  EXPECT_TRUE(releases.paths().empty());
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// A stand-in for the desktop's URL opener: records its arguments in `out`.
void WriteOpener(const fs::path& script, const fs::path& out) {
  fs::create_directories(script.parent_path());
  // The script appends its arguments as one line to `out`. $* joins them with spaces, so a single
  // URL reads back as the URL and a newline.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << out.string() << "'\n";
  // 0755 makes the script runnable when it is found on PATH or named by BROWSER.
  fs::permissions(script, fs::perms(0755));
}

// Polls every 50 ms until the file has content or the limit passes. A missing file reads as empty,
// so "" means nothing appeared in time.
std::string WaitForFile(const fs::path& p, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) return text;
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

TEST(Browser, OpensThePageOnceServingWithFallback) {
  testing::TempDir tools;
  // The caller's PATH is kept after the tool folder, so the child still finds ordinary programs
  // while the fake xdg-open wins.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  // xdg-open on PATH; "off" still means open.
  WriteOpener(tools / "bin" / "xdg-open", tools / "xdg.txt");
  ServerProcess zelto;
  zelto.SetEnv("ZELTO_NO_BROWSER", "off");
  zelto.SetEnv("PATH", (tools / "bin").string() + ":" + path);
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  EXPECT_EQ(WaitForFile(tools / "xdg.txt", 20s), zelto.base_url() + "/\n") << zelto.Stderr();
  EXPECT_NE(zelto.Stderr().find("opening browser at " + zelto.base_url() + "/"), std::string::npos);

  // No xdg-open anywhere: $BROWSER takes over, and the failure is only logged.
  WriteOpener(tools / "other" / "my-browser", tools / "browser.txt");
  ServerProcess second;
  // Like "off" above, "0" must not stop the page from opening.
  second.SetEnv("ZELTO_NO_BROWSER", "0");
  // /nonexistent hides every xdg-open from the search, which forces the BROWSER fallback.
  second.SetEnv("PATH", "/nonexistent");
  second.SetEnv("BROWSER", (tools / "other" / "my-browser").string());
  ASSERT_TRUE(second.Start()) << second.Stderr();
  EXPECT_EQ(WaitForFile(tools / "browser.txt", 20s), second.base_url() + "/\n") << second.Stderr();
  EXPECT_NE(second.Stderr().find("zelto: xdg-open failed: "), std::string::npos);
}

TEST(Auth, DeepHealthShowsTheModelPathOnlyToAUser) {
  ServerProcess zelto;
  zelto.WriteFile("data/users.json", UsersFile());
  zelto.SetEnv("ZELTO_AUTH", "true");
  // Deferring the model load lets the server start even though the configured model file does not
  // exist.
  zelto.SetEnv("ZELTO_DEFER_MODEL_LOAD", "1");
  const std::string model = (zelto.work_dir() / "models" / "gone.gguf").string();
  zelto.SetEnv("ZELTO_MODEL_PATH", model);
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  auto anon = zelto.Get("/health?deep=true");
  ASSERT_TRUE(anon);
  auto anon_doc = nlohmann::json::parse(anon->body);
  EXPECT_EQ(anon_doc["checks"]["model_file"]["status"], "missing");
  // Anonymous callers see the file's status but not its path; a readonly key is enough to see the
  // path.
  EXPECT_FALSE(anon_doc["checks"]["model_file"].contains("path")) << anon->body;
  auto user = zelto.Get("/health?deep=true", Auth("Bearer zk-viewer-0123456789"));
  ASSERT_TRUE(user);
  EXPECT_EQ(nlohmann::json::parse(user->body)["checks"]["model_file"]["path"], model);
}

}  // namespace
}  // namespace zelto
