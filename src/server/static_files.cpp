/*
 * Answers a request for one file on disk. stat supplies the size and modification time, from which
 * ServeFile builds Last-Modified and an ETag. It then checks If-None-Match or If-Modified-Since
 * for a 304, and If-Range with Range for a 206 or 416, and otherwise sends a 200. Bodies up to 4
 * MiB are read into memory by ReadSlice; larger ones go through a content provider that reads
 * pieces of up to 64 KiB from a shared stream as the response is sent. The helpers keep no state
 * between calls.
 */
#include "server/static_files.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "util/strings.h"

namespace zelto::server {

namespace {

// Files up to this size are read whole; larger ones are streamed.
constexpr int64_t kWholeFileMax = 4 << 20;

// gmtime_r gives UTC, which matches the literal GMT in the format.
std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Parses the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"); -1 otherwise.
time_t ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Any text left after the date rejects it, so only a value that is entirely a date is accepted.
  if (!end || *end != '\0') return -1;
  // timegm reads tm as UTC, the inverse of HttpDate.
  return timegm(&tm);
}

// The comparison is weak: a "W/" prefix is stripped, so W/"a" matches "a", and "*" matches any
// file.
bool EtagListMatches(const std::string& header, const std::string& etag) {
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = TrimView(rest.substr(0, comma));
    if (HasPrefix(item, "W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    // With no comma left, the substring above was the rest of the header, which makes it the last
    // item.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

struct ByteRange {
  int64_t start = 0, length = 0;
};
// kNone means send the whole file with 200; kUnsatisfiable means 416.
enum class RangeResult { kNone, kOne, kUnsatisfiable };

// One "bytes=" range; several ranges or a malformed header are answered with the
// whole file, which the protocol allows.
RangeResult ParseRange(const std::string& header, int64_t size, ByteRange& out) {
  std::string_view h = TrimView(header);
  if (!HasPrefix(h, "bytes=")) return RangeResult::kNone;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeResult::kNone;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  std::string first(TrimView(h.substr(0, dash))), last(TrimView(h.substr(dash + 1)));
  auto digits = [](const std::string& s) {
    // Fewer than 19 digits keeps the number within int64 range for stoll.
    return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (first.empty()) {  // suffix range: the last N bytes
    if (!digits(last)) return RangeResult::kNone;
    int64_t n = static_cast<int64_t>(std::stoll(last));
    // "bytes=-0" asks for no bytes, so it cannot be satisfied.
    if (n == 0) return RangeResult::kUnsatisfiable;
    if (n > size) n = size;
    // Example: size 1000 with "bytes=-200" gives start 800 and length 200; "bytes=-5000" is
    // clamped to the whole file.
    out = {size - n, n};
    return size == 0 ? RangeResult::kUnsatisfiable : RangeResult::kOne;
  }
  if (!digits(first) || (!last.empty() && !digits(last))) return RangeResult::kNone;
  int64_t start = static_cast<int64_t>(std::stoll(first));
  if (start >= size) return RangeResult::kUnsatisfiable;
  // An end past the file is clamped: size 1000 with "bytes=900-2000" gives bytes 900 to 999,
  // length 100.
  int64_t end = last.empty() ? size - 1 : std::min<int64_t>(std::stoll(last), size - 1);
  // A range such as "bytes=500-100" counts as malformed and is answered with the whole file.
  if (end < start) return RangeResult::kNone;
  out = {start, end - start + 1};
  return RangeResult::kOne;
}

bool ReadSlice(const std::string& path, int64_t offset, int64_t length, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(offset);
  out.resize(static_cast<size_t>(length));
  in.read(out.data(), length);
  // A short read, for example from a file that shrank after stat, counts as failure.
  return in.gcount() == length;
}

void NotFound(net::Response& res) { net::WriteNotFound(res); }

}  // namespace

std::string ContentTypeFor(const std::string& path) {
  std::string name = ToLower(path);
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory name, as in "a.d/file", so such a path has
  // no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // The extension keeps its dot and is lower-cased, so "X.PNG" matches ".png".
  std::string ext = name.substr(dot);
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},   {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},          {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

void ServeFile(const net::Request& req, net::Response& res, const std::string& path) {
  struct stat st;
  // A NUL byte would cut the path short for stat, so such paths are refused. Directories and other
  // non-regular files also get 404.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return NotFound(res);
  }
  const int64_t size = st.st_size;
  const time_t mtime = st.st_mtim.tv_sec;
  // The ETag is the modification time in nanoseconds and the size, both in hex and quoted, so a
  // change to either gives a new tag; for example, size 255 ends in "-ff".
  const std::string etag = fmt::format("\"{:x}-{:x}\"", static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                                                             st.st_mtim.tv_nsec,
                                       size);
  const std::string content_type = ContentTypeFor(path);

  res.set_header("Last-Modified", HttpDate(mtime));
  res.set_header("ETag", etag);
  res.set_header("Accept-Ranges", "bytes");

  bool get_or_head = req.method == "GET" || req.method == "HEAD";
  // When If-None-Match is present, If-Modified-Since is not consulted, even if the tags do not
  // match.
  if (req.has_header("If-None-Match")) {
    if (EtagListMatches(req.get_header_value("If-None-Match"), etag) && get_or_head) {
      res.status = 304;
      return;
    }
  } else if (req.has_header("If-Modified-Since") && get_or_head) {
    time_t since = ParseHttpDate(req.get_header_value("If-Modified-Since"));
    // A file not modified after the given second gets 304. An unparsable date gives -1 and is
    // ignored.
    if (since >= 0 && mtime <= since) {
      res.status = 304;
      return;
    }
  }

  ByteRange range{0, size};
  RangeResult rr = RangeResult::kNone;
  if (req.has_header("Range") && get_or_head) {
    bool range_allowed = true;
    if (req.has_header("If-Range")) {
      std::string cond = req.get_header_value("If-Range");
      // The ETag must match exactly, or the date must equal mtime to the second; otherwise Range
      // is ignored and the whole file is sent.
      range_allowed = cond == etag || ParseHttpDate(cond) == mtime;
    }
    if (range_allowed) rr = ParseRange(req.get_header_value("Range"), size, range);
  }
  if (rr == RangeResult::kUnsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", fmt::format("bytes */{}", size));
    res.set_content("invalid range: failed to overlap\n", "text/plain; charset=utf-8");
    return;
  }
  if (rr == RangeResult::kOne) {
    res.status = 206;
    res.set_header("Content-Range",
                   fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size));
  } else {
    res.status = 200;
    // With kNone the body is the whole file, whatever a Range header asked for.
    range = {0, size};
  }

  // 4 << 20 bytes is 4 MiB.
  if (range.length <= kWholeFileMax) {
    std::string body;
    if (!ReadSlice(path, range.start, range.length, body)) return NotFound(res);
    res.set_content(std::move(body), content_type);
    return;
  }
  // The shared_ptr keeps the stream alive inside the provider, which runs after ServeFile returns.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) return NotFound(res);
  int64_t base = range.start;
  res.set_content_provider(
      static_cast<size_t>(range.length), content_type,
      [file, base](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[65536];
        // offset counts bytes already sent in this body, so base is added to reach the matching
        // place in the file.
        file->seekg(base + static_cast<int64_t>(offset));
        size_t n = std::min(length, sizeof buf);
        file->read(buf, static_cast<std::streamsize>(n));
        // An empty read returns false and ends the response early, for example when the file has
        // shrunk.
        if (file->gcount() <= 0) return false;
        return sink.write(buf, static_cast<size_t>(file->gcount()));
      });
}

}  // namespace zelto::server
