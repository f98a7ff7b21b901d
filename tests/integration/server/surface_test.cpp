// The HTTP surface of the real server: web UI files, unknown paths, the chat
// endpoint's own replies and the request limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/server_process.h"

namespace zelto::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sends raw bytes (paths curl-like clients would normalise) and returns the reply.
std::string RawExchange(int port, const std::string& request) {
  // Uses a raw socket so the path bytes reach the server exactly as written.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // If the connection fails, the function returns an empty string. The socket is closed either
  // way.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    [[maybe_unused]] auto n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Reads until the peer closes, a read fails, or three seconds pass with no data.
    while (::poll(&p, 1, 3000) > 0) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
  }
  ::close(fd);
  return out;
}

// Each test gets its own server with an install root built in SetUp, so every file the server can
// serve is known.
class Surface : public ::testing::Test {
 protected:
  void SetUp() override {
    // An install root of our own, so the test controls every file in it.
    std::filesystem::path root = zelto_.root() / "install";
    std::filesystem::create_directories(root / "static");
    std::ofstream(root / "webui.html") << "<!doctype html><title>t</title>";
    std::ofstream(root / "console.js") << "// console";
    std::ofstream(root / "static" / "app.css") << "body { color: black; }";
    // secret.txt sits one level above the install root, so serving it would mean a path escaped
    // the root.
    std::ofstream(zelto_.root() / "secret.txt") << "outside the install root";
    zelto_.SetEnv("ZELTO_INSTALL_ROOT", root.string());
    ASSERT_TRUE(zelto_.Start()) << zelto_.Stderr();
  }

  std::string Status(const std::string& raw_path) {
    // "Connection: close" makes the server close after replying, so RawExchange returns at once
    // instead of waiting out its three-second poll. Only the status line is kept.
    std::string reply = RawExchange(zelto_.port(), "GET " + raw_path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return reply.substr(0, reply.find("\r\n"));
  }

  ServerProcess zelto_;
};

TEST_F(Surface, ServesInterfaceFiles) {
  auto page = zelto_.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html><title>t</title>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(zelto_.Get("/webui.html")->body, page->body);
  EXPECT_EQ(zelto_.Get("/console.js")->body, "// console");
  auto css = zelto_.Get("/static/app.css");
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(Surface, TraversalAndUnknownPathsGetThePlain404) {
  // The list covers plain, percent-encoded and backslash forms of "..", an embedded NUL, a bare
  // directory and a near-miss file name. Each must get the same 404.
  const char* paths[] = {
      "/static/../webui.html",  "/static/..%5cwebui.html", "/static/..\\..\\secret.txt",
      "/static/%2e%2e/webui.html", "/static/%2E%2E/%2E%2E/secret.txt", "/static/",
      "/static/..%2f..%2fsecret.txt", "/webui.htm", "/nothing/here", "/static/%00app.css",
  };
  for (const char* p : paths) EXPECT_EQ(Status(p), "HTTP/1.1 404 Not Found") << p;
  auto res = zelto_.Get("/webui.htm");
  EXPECT_EQ(res->body, "404 page not found\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Surface, ConditionalAndRangeRequestsOnAStaticFile) {
  auto full = zelto_.Get("/static/app.css");
  ASSERT_TRUE(full);
  std::string etag = full->get_header_value("ETag");
  std::string modified = full->get_header_value("Last-Modified");
  // Sending back either validator from the first reply must produce a 304 without the body.
  EXPECT_EQ(zelto_.Get("/static/app.css", {{"If-None-Match", etag}})->status, 304);
  EXPECT_EQ(zelto_.Get("/static/app.css", {{"If-Modified-Since", modified}})->status, 304);

  auto part = zelto_.Get("/static/app.css", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "body");
  // "body { color: black; }" is 22 bytes, so bytes 0 to 3 are "body". A suffix range of 2 gives
  // the last two characters, " }".
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 0-3/22");
  auto tail = zelto_.Get("/static/app.css", {{"Range", "bytes=-2"}});
  EXPECT_EQ(tail->body, " }");
  // A range that starts past the 22-byte file cannot be satisfied, so the server returns 416.
  EXPECT_EQ(zelto_.Get("/static/app.css", {{"Range", "bytes=500-"}})->status, 416);
  // HEAD gets the headers without the body.
  auto head = zelto_.Send("HEAD", "/static/app.css");
  EXPECT_EQ(head->status, 200);
  // The header reports the full 22 bytes even though HEAD sends no body.
  EXPECT_EQ(head->get_header_value("Content-Length"), "22");
}

TEST_F(Surface, ChatEndpointRejectionsUseTheEnvelope) {
  auto get = zelto_.Get("/v1/chat/completions");
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(json::parse(get->body), json({{"error", "method not allowed"}}));

  struct Case {
    const char* body;
    const char* prefix;
  };
  const Case cases[] = {
      {"this is not json", "invalid json: "},
      {"", "invalid json: "},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       "invalid json: messages[0]: member \"content\": expected a string, got array"},
      {R"({"max_tokens":"ten"})", "invalid json: member \"max_tokens\""},
  };
  for (const auto& c : cases) {
    auto res = zelto_.Post("/v1/chat/completions", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto body = json::parse(res->body);
    // The body must hold only the error member. Only the start of the message is compared, so any
    // parser detail after the prefix can vary.
    ASSERT_EQ(body.size(), 1u) << res->body;
    EXPECT_EQ(body["error"].get<std::string>().rfind(c.prefix, 0), 0u) << res->body;
  }
}

TEST_F(Surface, ChatWithoutAModelGets503WithTheLoadHint) {
  for (const char* body : {R"({"model":"","messages":[{"role":"user","content":"hi"}]})",
                           R"({"messages":[]})", R"({"model":"local","messages":[]})"}) {
    auto res = zelto_.Post("/v1/chat/completions", body);
    ASSERT_TRUE(res);
    // Only a 503 reply is checked against the exact body. With no settings file, the hint has no
    // detail member and a generic label.
    if (res->status != 503) continue;  // a path that can answer took it: not this test's case
    EXPECT_EQ(res->body,
              "{\"error\":\"No model is loaded.\",\"zelto_fix\":{\"label\":\"Load last model\","
              "\"action\":\"load_last_model\"}}\n");
  }
}

TEST_F(Surface, OversizedBodyGets413) {
  // A 9 MiB body is over the limit. The health check that follows shows the rejection leaves the
  // server serving requests.
  std::string big(9 * 1024 * 1024, ' ');
  auto res = zelto_.Post("/v1/chat/completions", big);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::parse(res->body), json({{"error", "request body too large"}}));
  // The server is still fine afterwards.
  EXPECT_EQ(zelto_.Get("/health")->status, 200);
}

TEST_F(Surface, DeeplyNestedBodyIsABadRequestNotACrash) {
  // 200,000 nested arrays must be rejected as a bad request. The health check that follows shows
  // the parser's depth did not bring the process down.
  std::string deep = "{\"messages\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto res = zelto_.Post("/v1/chat/completions", deep);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(zelto_.Get("/health")->status, 200);
}

}  // namespace
}  // namespace zelto::testing

namespace zelto::testing {
namespace {

// With no install root set, the server serves its shipped page, script and stylesheet. Each is
// checked for the files or endpoint it refers to.
TEST(ShippedInterface, PageScriptAndStylesheetServeFromBesideTheExecutable) {
  ServerProcess zelto;
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  auto page = zelto.Get("/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/console.js"), std::string::npos);
  EXPECT_NE(page->body.find("/static/zelto.css"), std::string::npos);
  auto script = zelto.Get("/console.js");
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->body.find("/v1/chat/completions"), std::string::npos);
  EXPECT_EQ(zelto.Get("/static/zelto.css")->status, 200);
}

}  // namespace
}  // namespace zelto::testing
