// The browser interface files: path containment and the file responses, called
// directly on the handler with an install root in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/router.h"
#include "server/static_files.h"
#include "support/temp_dir.h"

namespace zelto::server {
namespace {

class WebUI : public ::testing::Test {
 protected:
  // The install root holds the two top-level pages, a nested stylesheet and a 10-byte data.bin
  // used by the range cases. secret.txt sits one level above the root as a target for the escape
  // paths. The handler is expected to find the tree through ZELTO_INSTALL_ROOT.
  void SetUp() override {
    root_ = dir_ / "install";
    std::filesystem::create_directories(root_ / "static" / "css");
    std::ofstream(root_ / "webui.html") << "<html>page</html>";
    std::ofstream(root_ / "console.js") << "console();";
    std::ofstream(root_ / "static" / "css" / "app.css") << "body{}";
    std::ofstream(root_ / "static" / "data.bin") << "0123456789";
    std::ofstream(dir_ / "secret.txt") << "outside";
    setenv("ZELTO_INSTALL_ROOT", root_.c_str(), 1);
  }
  // Removing the variable keeps later tests from seeing a root that TempDir deletes.
  void TearDown() override { unsetenv("ZELTO_INSTALL_ROOT"); }

  // Calls handle_webui directly with no sockets, so each case is one synchronous request and its
  // response.
  net::Response Get(const std::string& path, httplib::Headers headers = {}) {
    net::Request req;
    req.method = "GET";
    req.path = path;
    req.headers = std::move(headers);
    net::Response res;
    net::RequestContext ctx;
    router_.handle_webui(req, res, ctx);
    return res;
  }

  testing::TempDir dir_;
  std::filesystem::path root_;
  router router_;
};

TEST_F(WebUI, ServesTheInterfaceFiles) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  // "/" maps to webui.html. Dot segments, backslashes and doubled slashes that still resolve
  // inside static serve the file. The type comes from the extension, with octet-stream for unknown
  // ones.
  const Case cases[] = {
      {"/", "<html>page</html>", "text/html; charset=utf-8"},
      {"/webui.html", "<html>page</html>", "text/html; charset=utf-8"},
      {"/console.js", "console();", "text/javascript; charset=utf-8"},
      {"/static/css/app.css", "body{}", "text/css; charset=utf-8"},
      {"/static/css/../css/app.css", "body{}", "text/css; charset=utf-8"},
      {"/static/css\\app.css", "body{}", "text/css; charset=utf-8"},
      {"/static//css//app.css", "body{}", "text/css; charset=utf-8"},
      {"/static/data.bin", "0123456789", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_EQ(res.get_header_value("Content-Type"), c.type) << c.path;
  }
}

TEST_F(WebUI, NeverLeavesTheStaticFolder) {
  // Escapes through "..", folders, missing files and names that are not served must all get the
  // same 404 body, so the reply does not show which of these applied.
  const char* paths[] = {
      "/static/",                      // the folder itself
      "/static/.",
      "/static/../webui.html",         // exists, but outside static
      "/static/..\\webui.html",
      "/static/..\\..\\secret.txt",
      "/static/css/../../webui.html",
      "/static/../../secret.txt",
      "/static/..",
      "/static/css",                   // a folder is not a file
      "/static/missing.css",
      "/webui.htm",
      "/index.html",
      "/static",
      "/console.js/",
  };
  for (const char* p : paths) {
    auto res = Get(p);
    EXPECT_EQ(res.status, 404) << p;
    EXPECT_EQ(res.body, "404 page not found\n") << p;
  }
}

TEST_F(WebUI, ConditionalRequests) {
  auto first = Get("/static/data.bin");
  std::string etag = first.get_header_value("ETag");
  std::string modified = first.get_header_value("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());

  // A match anywhere in an If-None-Match list gives 304. A date that cannot be parsed is ignored
  // and the full file is sent.
  EXPECT_EQ(Get("/static/data.bin", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(Get("/static/data.bin", {{"If-None-Match", "\"other\", " + etag}}).status, 304);
  EXPECT_EQ(Get("/static/data.bin", {{"If-None-Match", "\"other\""}}).status, 200);
  EXPECT_EQ(Get("/static/data.bin", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(Get("/static/data.bin", {{"If-Modified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}}).status, 200);
  EXPECT_EQ(Get("/static/data.bin", {{"If-Modified-Since", "garbage"}}).status, 200);
  // If-None-Match wins over If-Modified-Since.
  EXPECT_EQ(Get("/static/data.bin", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}).status,
            200);
}

TEST_F(WebUI, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=5-2", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto res = Get("/static/data.bin", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    // The body is not checked on 416.
    if (c.status != 416) {
      EXPECT_EQ(res.body, c.body) << c.range;
    }
    EXPECT_EQ(res.get_header_value("Content-Range"), c.content_range) << c.range;
  }
  auto etag = Get("/static/data.bin").get_header_value("ETag");
  // The range is honoured only when If-Range matches the current ETag; a stale tag gets the whole
  // file.
  EXPECT_EQ(Get("/static/data.bin", {{"Range", "bytes=0-0"}, {"If-Range", etag}}).status, 206);
  EXPECT_EQ(Get("/static/data.bin", {{"Range", "bytes=0-0"}, {"If-Range", "\"stale\""}}).status, 200);
}

TEST(StaticFiles, ContentTypes) {
  // The extension matches whatever its case (.JS), and a dot in a folder name (dir.d) is not taken
  // as an extension.
  EXPECT_EQ(ContentTypeFor("a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("x.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeFor("x.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("dir.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace zelto::server
