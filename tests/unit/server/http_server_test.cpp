// The HTTP adapter in-process over real loopback sockets: limits, cancellation,
// keep-alive, idle connections and draining.
#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/event_stream.h"

namespace zelto::net {
namespace {

using namespace std::chrono_literals;

// A raw client socket, for what httplib::Client cannot do (half requests,
// pipelining, hanging up).
class RawConn {
 public:
  // Connects a blocking IPv4 socket to loopback on the given port and records the outcome in
  // connected_ rather than asserting it, so a test can expect the connect to fail, as the late
  // connection after shutdown does.
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error return
  // instead of a SIGPIPE that would kill the test process; the byte count is dropped, so a short
  // send is not retried.
  void Send(const std::string& s) { [[maybe_unused]] auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Resetting fd_ to -1 makes a second Close, such as the one the destructor runs after a test
  // hung up by hand, do nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until the server closes or `limit` passes; `closed` tells which.
  std::string ReadAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
    // The remaining time is recomputed on every pass, so the whole call stays within `limit`
    // however many reads it takes. A poll timeout or error leaves the loop with closed set false.
    // A recv of 0 (orderly close) or below 0 (for example a reset) counts as closed. Example: on a
    // kept-alive connection the server never closes, so ReadAll(1500ms) returns everything
    // received in that time with closed false.
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The search resumes at pos + 1, so overlapping matches count: "aa" occurs twice in "aaa".
int CountOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Runs an HttpServer on a free loopback port for the life of the object.
class TestServer {
 public:
  // Binding port 0 lets the kernel pick a free port, which port() reads back for the clients.
  // Serve blocks on its own thread until Shutdown.
  TestServer(Handler root, Limits limits = Limits()) : server_(std::move(root), limits) {
    EXPECT_TRUE(server_.Bind("127.0.0.1", 0).ok());
    thread_ = std::thread([this] { result_ = server_.Serve(); });
  }
  // Shutdown has to come before join, or join would wait on a Serve that never returns.
  // ShutdownDrainsRequestsInProgress calls Shutdown itself before the object is destroyed, so this
  // call can be the second one.
  ~TestServer() {
    server_.Shutdown(2s);
    thread_.join();
  }
  int port() const { return server_.port(); }
  HttpServer& server() { return server_; }
  // The 10 s read timeout makes a stalled reply fail the request instead of hanging the test.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(10s);
    return c;
  }

 private:
  HttpServer server_;
  std::thread thread_;
  Status result_;
};

// Each reply carries method, path and body, for example "POST /c body", so the reply to each
// pipelined request can be found in one byte stream.
Handler Echo() {
  return [](const Request& req, Response& res, RequestContext&) {
    res.set_content(req.method + " " + req.path + " " + req.body, "text/plain");
  };
}

TEST(HttpServer, AnswersAndKeepsConnectionsAlive) {
  TestServer srv(Echo());
  RawConn c(srv.port());
  ASSERT_TRUE(c.connected());
  // Two pipelined requests on one connection, then one with a body.
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  c.Send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  // The server keeps the connection open, so this read ends on its time limit. Three 200 status
  // lines show each of the three requests was answered on its own.
  std::string out = c.ReadAll(1500ms);
  EXPECT_NE(out.find("GET /a "), std::string::npos) << out;
  EXPECT_NE(out.find("GET /b "), std::string::npos) << out;
  EXPECT_NE(out.find("POST /c body"), std::string::npos) << out;
  EXPECT_EQ(CountOf(out, "HTTP/1.1 200 OK"), 3) << out;
}

TEST(HttpServer, MalformedRequestsGet400AndTheConnectionCloses) {
  TestServer srv(Echo());
  // Each bad request gets a fresh connection because the test expects the server to close after
  // the 400. rfind(..., 0) == 0 checks that the reply begins with that status line.
  for (const char* bad : {"NONSENSE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET /\r\n\r\n",
                          "BREW /pot HTTP/1.1\r\n\r\n"}) {
    RawConn c(srv.port());
    c.Send(bad);
    bool closed = false;
    std::string out = c.ReadAll(3s, &closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << bad << " -> " << out;
    EXPECT_TRUE(closed) << bad;
  }
}

TEST(HttpServer, SlowOrSilentClientsAreCutOffAtTheHeaderDeadline) {
  Limits limits;
  // Both `silent` (sends nothing) and `partial` (never ends its headers) must see the server close
  // well inside the 5 s read, long after the 300 ms deadline.
  limits.read_header_timeout = 300ms;
  TestServer srv(Echo(), limits);

  RawConn silent(srv.port());
  RawConn partial(srv.port());
  partial.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes its headers
  bool closed = false;
  partial.ReadAll(5s, &closed);
  EXPECT_TRUE(closed);
  silent.ReadAll(5s, &closed);
  EXPECT_TRUE(closed);

  // A client that trickles header bytes is also bounded by the deadline.
  RawConn trickle(srv.port());
  std::atomic<bool> stop{false};
  // A new header line every 50 ms keeps bytes arriving. A limit that restarted on each byte would
  // never trip, so a close within 5 s means the deadline runs from the start of the request.
  std::thread t([&] {
    trickle.Send("GET / HTTP/1.1\r\n");
    while (!stop) {
      trickle.Send("X-A: b\r\n");
      std::this_thread::sleep_for(50ms);
    }
  });
  std::string out = trickle.ReadAll(5s, &closed);
  // The stop flag is set only after the server has closed, so the thread's last sends hit a closed
  // socket and fail quietly because of MSG_NOSIGNAL.
  stop = true;
  t.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(out.find("200 OK"), std::string::npos);
}

TEST(HttpServer, OversizedHeadersAndBodiesAreRefused) {
  Limits limits;
  limits.max_body_bytes = 1024;
  limits.max_header_bytes = 4096;
  TestServer srv(Echo(), limits);
  auto cli = srv.Client();

  // A body of exactly max_body_bytes is still accepted; only a larger one gets the 413 with its
  // JSON error body.
  auto ok = cli.Post("/x", std::string(1024, 'a'), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  auto big = cli.Post("/x", std::string(4096, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "{\"error\":\"request body too large\"}\n");

  // Chunked bodies are counted too.
  RawConn c(srv.port());
  std::string chunked = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is hex 400, that is 1024 bytes, 200 of them in all. With no Content-Length, a 413
  // can only come from counting the decoded chunk data as it arrives.
  for (int i = 0; i < 200; ++i) chunked += "400\r\n" + std::string(1024, 'b') + "\r\n";
  c.Send(chunked);
  std::string out = c.ReadAll(3s);
  EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << out.substr(0, 200);

  RawConn h(srv.port());
  // The 8192-byte header is twice max_header_bytes. The test pins only that the connection closes
  // without a 200, not which status is sent.
  h.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(8192, 'h') + "\r\n\r\n");
  bool closed = false;
  out = h.ReadAll(3s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(out.find("200 OK"), std::string::npos);
}

TEST(HttpServer, BodyOnAGetIsNeverReadAsTheNextRequest) {
  TestServer srv(Echo());
  RawConn c(srv.port());
  // Content-Length 26 is exactly the length of "GET /smuggled HTTP/1.1\r\n\r\n", so those bytes
  // are the GET's body. Echo prints the body, so "smuggled" missing from the output means the
  // bytes were neither handed to the handler nor parsed as a second request.
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 26\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n");
  bool closed = false;
  std::string out = c.ReadAll(3s, &closed);
  EXPECT_NE(out.find("GET /a"), std::string::npos);
  EXPECT_EQ(out.find("smuggled"), std::string::npos) << out;
  EXPECT_TRUE(closed);
}

TEST(HttpServer, ClientHangingUpCancelsAWholeReply) {
  std::atomic<bool> started{false}, cancelled{false};
  TestServer srv([&](const Request&, Response& res, RequestContext& ctx) {
    started = true;
    // The handler polls the token every 10 ms for up to about 10 s and records whether
    // cancellation arrived while it was still running.
    for (int i = 0; i < 1000 && !ctx.cancel().Cancelled(); ++i) std::this_thread::sleep_for(10ms);
    cancelled = ctx.cancel().Cancelled();
    res.set_content("late", "text/plain");
  });
  RawConn c(srv.port());
  c.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  // Waiting for `started` makes the hang-up land while the handler runs, not before the server has
  // read the request.
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);
  c.Close();
  for (int i = 0; i < 500 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled);
}

TEST(HttpServer, ClientHangingUpStopsAStream) {
  std::atomic<int> sent{0};
  std::atomic<bool> stopped{false}, token_cancelled{false};
  TestServer srv([&](const Request&, Response& res, RequestContext& ctx) {
    CancelToken token = ctx.cancel();
    // The callback captures the test's atomics by reference. srv is declared after them and so
    // destroyed first, which keeps them alive while the stream runs.
    StartEventStream(res, token, [&, token](EventStream& events) {
      for (int i = 0; i < 100000; ++i) {
        // A false Send is the producer's only cue to stop. 100000 events at 5 ms each would take
        // over eight minutes, so sent < 100000 shows the loop ended early.
        if (!events.Send("{\"n\":" + std::to_string(i) + "}")) break;
        ++sent;
        std::this_thread::sleep_for(5ms);
      }
      token_cancelled = token.Cancelled();
      stopped = true;
    });
  });
  RawConn c(srv.port());
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The stream never ends on its own, so this read stops at 300 ms after getting the headers and
  // at least the first event.
  std::string head = c.ReadAll(300ms);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("data: {\"n\":0}\n\n"), std::string::npos) << head;
  c.Close();
  for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(token_cancelled);
  EXPECT_LT(sent.load(), 100000);
}

TEST(HttpServer, IdleConnectionsDoNotHoldWorkers) {
  Limits limits;
  limits.max_workers = 2;
  TestServer srv(Echo(), limits);
  std::vector<std::unique_ptr<RawConn>> idle;
  // 300 open connections against 2 workers, with every third (100 of them) stuck half-way through
  // a request line. The five later requests can only succeed if waiting connections do not each
  // occupy a worker.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.port()));
    if (i % 3 == 0) idle.back()->Send("GET / HTTP/1.1\r\n");  // some half-way into a request
  }
  auto cli = srv.Client();
  for (int i = 0; i < 5; ++i) {
    auto res = cli.Get("/still-serving");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
}

TEST(HttpServer, ShutdownDrainsRequestsInProgress) {
  std::atomic<bool> started{false};
  // Held by unique_ptr so the test can shut the server down itself and destroy it at the end. The
  // 700 ms handler is still running when Shutdown is called.
  auto srv = std::make_unique<TestServer>([&](const Request&, Response& res, RequestContext&) {
    started = true;
    std::this_thread::sleep_for(700ms);
    res.set_content("finished", "text/plain");
  });
  int port = srv->port();
  // Opened before Shutdown. The test expects the server to close this idle connection while it
  // lets the busy one finish.
  RawConn idle(port);  // a kept-alive connection with nothing to do
  RawConn busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);

  // true means the in-flight request finished within the 5 s grace. The 700 ms handler fits, so
  // `busy` still receives "finished", and a new connect fails because the listener has closed.
  bool drained = srv->server().Shutdown(5s);
  EXPECT_TRUE(drained);
  std::string out = busy.ReadAll(2s);
  EXPECT_NE(out.find("finished"), std::string::npos) << out;
  bool closed = false;
  idle.ReadAll(2s, &closed);
  EXPECT_TRUE(closed);
  RawConn late(port);
  EXPECT_FALSE(late.connected());
  srv.reset();
}

TEST(HttpServer, BindReportsTheCause) {
  // Bind is tested without Serve. The second server asks for the port the first already holds, and
  // its error must name both the listen address and the bind step.
  HttpServer first(Echo());
  ASSERT_TRUE(first.Bind("127.0.0.1", 0).ok());
  HttpServer second(Echo());
  Status st = second.Bind("127.0.0.1", first.port());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("listen tcp 127.0.0.1:"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("bind: "), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace zelto::net
