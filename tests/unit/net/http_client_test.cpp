#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/host_port.h"

namespace zelto::net {
namespace {

using namespace std::chrono_literals;

// A loopback server on a free port, run on its own thread for one test.
class LocalServer {
 public:
  LocalServer() = default;
  ~LocalServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, GetSendsHeadersAndReadsTheReply) {
  LocalServer s;
  s.server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
    res.status = 203;
    res.set_content("hello " + req.get_param_value("name"), "text/plain");
  });
  s.Start();
  auto r = Get(s.Url("/echo?name=zed"), {{"User-Agent", "zelto-test"}}, 5s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status(), 203);
  EXPECT_EQ(r->body, "hello zed");
  EXPECT_EQ(r->Header("x-seen-agent"), "zelto-test");
  EXPECT_EQ(r->Header("X-SEEN-AGENT"), "zelto-test");
  EXPECT_EQ(r->Header("content-type"), "text/plain");
}

TEST(HttpClient, PostCarriesTheBodyAndErrorStatusesAreReplies) {
  LocalServer s;
  s.server.Post("/p", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 422;
    res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  s.Start();
  auto r = PostJson(s.Url("/p"), {}, R"({"a":1})", 5s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status(), 422);
  EXPECT_EQ(r->body, R"(application/json|{"a":1})");

  HttpRequest empty;
  empty.method = "POST";
  empty.url = s.Url("/p");
  empty.timeout = 5s;
  auto e = Do(empty);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->status(), 422);
}

TEST(HttpClient, RedirectsAndRanges) {
  LocalServer s;
  s.server.Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/file");
  });
  s.server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0123456789", "text/plain");
  });
  s.Start();
  HttpRequest req;
  req.url = s.Url("/old");
  auto whole = Do(req);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->status(), 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->head.effective_url, s.Url("/file"));

  req.range = {{2, 5}};
  auto part = Do(req);
  ASSERT_TRUE(part.ok()) << part.error().message();
  EXPECT_EQ(part->status(), 206);
  EXPECT_EQ(part->body, "2345");

  req.range = {{7, std::nullopt}};
  auto tail = Do(req);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->status(), 206);
  EXPECT_EQ(tail->body, "789");

  req.follow_redirects = false;
  auto stay = Do(req);
  ASSERT_TRUE(stay.ok());
  EXPECT_EQ(stay->status(), 302);
  EXPECT_EQ(stay->Header("location"), "/file");
}

TEST(HttpClient, StreamsChunksInOrderAndCanStop) {
  LocalServer s;
  s.server.Get("/sse", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 5; ++i) {
        std::string event = "data: " + std::to_string(i) + "\n\n";
        sink.write(event.data(), event.size());
        std::this_thread::sleep_for(10ms);
      }
      sink.done();
      return true;
    });
  });
  s.Start();
  std::string seen;
  int status = 0;
  HttpRequest req;
  req.url = s.Url("/sse");
  req.on_body = [&](const ResponseHead& head, std::string_view chunk) {
    status = head.status;
    seen.append(chunk);
    return true;
  };
  auto r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(seen, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  EXPECT_TRUE(r->body.empty());

  req.on_body = [](const ResponseHead&, std::string_view) { return false; };
  auto stopped = Do(req);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(ErrAborted));
}

TEST(HttpClient, TimeoutCancellationAndBodyCap) {
  LocalServer s;
  std::atomic<bool> release{false};
  s.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(50ms);
    res.set_content("late", "text/plain");
  });
  s.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'x'), "text/plain");
  });
  s.Start();

  auto timed = Get(s.Url("/slow"), {}, 200ms);
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(ErrTimeout)) << timed.error().message();
  EXPECT_TRUE(timed.error().message().starts_with("GET http://127.0.0.1:"));

  CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancel.Cancel();
  });
  auto cancelled = Get(s.Url("/slow"), {}, 30s, cancel);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ErrCancelled)) << cancelled.error().message();

  CancelToken already;
  already.Cancel();
  auto never = Get(s.Url("/big"), {}, 5s, already);
  ASSERT_FALSE(never.ok());
  EXPECT_TRUE(never.error().Is(ErrCancelled));

  HttpRequest capped;
  capped.url = s.Url("/big");
  capped.max_body_bytes = 1000;
  auto big = Do(capped);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(ErrBodyTooLarge));
  release = true;
}

TEST(HttpClient, TransportErrorsNameTheUrlWithoutSecrets) {
  // A port nobody listens on: bind one, learn its number, close it.
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    close(fd);
  }
  auto r = Get("http://user:pa55@127.0.0.1:" + std::to_string(port) +
                   "/x?key=SECRET1&model=m&access_token=SECRET2",
               {{"Authorization", "Bearer SECRET3"}}, 2s);
  ASSERT_FALSE(r.ok());
  const std::string& text = r.error().message();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("pa55"), std::string::npos) << text;
  EXPECT_NE(text.find("model=m"), std::string::npos) << text;

  auto scheme = Get("file:///etc/passwd", {}, 2s);
  EXPECT_FALSE(scheme.ok());
}

TEST(MaskSecrets, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://h/v1beta/models/g:generateContent?key=AIzaSy123",
            "https://h/v1beta/models/g:generateContent?key=***"},
           {"GET https://h/x?a=1&api_key=abc&b=2: refused", "GET https://h/x?a=1&api_key=***&b=2: refused"},
           {"https://h/x?token=t0k#frag", "https://h/x?token=***#frag"},
           {"https://h/x?X-Amz-Signature=ff00&X-Amz-Credential=c",
            "https://h/x?X-Amz-Signature=***&X-Amz-Credential=***"},
           {"https://bob:hunter2@h/x", "https://***@h/x"},
           {"Authorization: Bearer sk-abc.def", "Authorization: ***"},
           {"x-api-key: sk-ant-123\nnext line", "x-api-key: ***\nnext line"},
           {"upstream said: invalid Bearer sk-or-v1-xyz here", "upstream said: invalid Bearer *** here"},
           {"https://h/models?search=qwen&limit=5", "https://h/models?search=qwen&limit=5"},
           {"plain words with a colon: nothing secret", "plain words with a colon: nothing secret"},
       }) {
    EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
  }
}

TEST(HostPort, SplitJoinAndLoopback) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1:8990", true, "127.0.0.1", "8990"},
           {":9000", true, "", "9000"},
           {"localhost:", true, "localhost", ""},
           {"[::1]:9000", true, "::1", "9000"},
           {"[::]:80", true, "::", "80"},
           {"9000", false, "", ""},
           {"::1:9000", false, "", ""},
           {"[::1]9000", false, "", ""},
           {"[::1", false, "", ""},
           {"10.0.0.5, 10.0.0.6", false, "", ""},
       }) {
    auto hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.has_value(), c.ok) << c.in;
    if (hp && c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");

  for (const char* yes : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackIP(yes)) << yes;
  }
  for (const char* no : {"10.0.0.1", "::", "localhost", "", "127.0.0.1:80", "::ffff:10.0.0.1",
                         "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackIP(no)) << no;
  }
}

}  // namespace
}  // namespace zelto::net
