/*
 * Runs each HTTP exchange on its own libcurl easy handle, driven through its own multi handle, so
 * the calling thread can check the request's CancelToken every 100 ms between network waits. The
 * header and body callbacks write into one Transfer that lives on Do's stack. The header callback
 * resets the header list at each new status line, so only the final response's headers remain. The
 * body callback records status and effective URL on first data. Do then turns cancellation, caps,
 * aborts and curl codes into errors whose texts pass through MaskSecrets.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace zelto::net {

namespace {

// How often a transfer wakes up to look at its CancelToken while waiting on the network.
constexpr int kCancelPollMs = 100;

// curl_global_init is not thread-safe, so call_once runs it exactly once even when several threads
// enter Do at the same time.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Keeps a transfer's easy handle attached to its multi handle for exactly its scope.
class Attachment {
 public:
  // Do holds this in an inner block, so the easy handle is detached before the handles are cleaned
  // up, also on the early returns inside the transfer loop.
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    curl_multi_add_handle(multi_, easy_);
  }
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  HttpResponse response;
  bool head_complete = false;  // the first body byte of the final response arrived
  // Set by OnBody when it returns 0. libcurl then fails the transfer, and Do reports these flags
  // before looking at the curl code.
  bool too_large = false;
  bool aborted = false;

  // Idempotent. It runs on the first body chunk so on_body sees the final status and URL, and runs
  // again from Do for replies without a body.
  void CompleteHead() {
    if (head_complete) return;
    head_complete = true;
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
      response.head.effective_url = url;
    }
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) {
      response.head.status = static_cast<int>(code);
    }
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an earlier block belonged to a redirect or an interim reply.
    t->response.head.headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // From "HTTP/1.1 404 Not Found\r\n" this takes the three characters after the first space,
      // "404"; atoi gives 0 for text that does not parse.
      t->response.head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    }
    return n;
  }
  // Lines without a colon, such as the blank line ending a block, are skipped. Names are
  // lower-cased for Header() and values lose the trailing CRLF through Trim.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.head.headers.emplace_back(Lower(Trim(line.substr(0, colon))),
                                          std::string(Trim(line.substr(colon + 1))));
  }
  // Any return other than n would make libcurl abort the transfer.
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->CompleteHead();
  // In streaming mode nothing is buffered, so max_body_bytes does not apply.
  if (t->request->on_body) {
    if (!t->request->on_body(t->response.head, std::string_view(data, n))) {
      t->aborted = true;
      return 0;
    }
    return n;
  }
  // With the 64 MiB default, a body 10 bytes short of the cap that receives a 16-byte chunk stops
  // here, and that chunk is not appended.
  if (t->response.body.size() + n > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// Lets an empty POST, PUT or PATCH still set its post fields, as a zero-length body.
bool MethodSendsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The cause is masked as well as the URL, so any URL or header it quotes is hidden too.
Error Fail(const HttpRequest& req, const std::string& cause) {
  return Error(req.method + " " + MaskSecrets(req.url) + ": " + MaskSecrets(cause));
}

// Wrapping keeps the sentinel testable with Error::Is while the text carries the masked method and
// URL.
Error FailWith(const HttpRequest& req, const Error& sentinel) {
  return Error::Wrap(req.method + " " + MaskSecrets(req.url), sentinel);
}

}  // namespace

// Stored names are already lower-cased by OnHeader, so only the wanted name needs lowering.
std::string ResponseHead::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

Result<HttpResponse> Do(const HttpRequest& req) {
  GlobalInitOnce();
  // Checked before any handle is created, so an already-cancelled request costs nothing.
  if (req.cancel && req.cancel->Cancelled()) return FailWith(req, ErrCancelled);

  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return Fail(req, "cannot create a transfer");
  CURL* h = easy.get();

  Transfer t;
  t.request = &req;
  t.easy = h;
  // libcurl writes its detailed message here. Do prefers it to curl_easy_strerror when it is
  // non-empty.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Stops libcurl from using signals for its timeouts, which matters when several threads run
  // transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Only web protocols, also after a redirect: a hostile Location cannot point us at
  // file:// or another scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (req.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // LOW_SPEED_TIME takes whole seconds: 1500 ms becomes 1 s, and anything under 1000 ms is
    // raised to 1 rather than 0.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(req.stall_timeout.count() / 1000)));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  // NOBODY makes libcurl send HEAD and not wait for a body. Methods other than GET and POST go out
  // as custom verbs.
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // With an explicit size libcurl does not measure the body with strlen, so NUL bytes pass.
  // POSTFIELDS points into req.body, which outlives the transfer.
  if (!req.body.empty() || MethodSendsBody(req.method)) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
  }
  std::string range;
  if (req.range) {
    // {100, 199} gives "100-199" and {100, none} gives "100-", to the end; libcurl adds the
    // "bytes=" unit.
    range = std::to_string(req.range->first) + "-";
    if (req.range->second) range += std::to_string(*req.range->second);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }

  SlistPtr header_list;
  // No "Expect: 100-continue" round trip before a large body.
  header_list.reset(curl_slist_append(header_list.release(), "Expect:"));
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    if (value.empty()) line = name + ";";  // libcurl's spelling of an empty header
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  }
  // header_list lives past the transfer block, so libcurl can read it for the whole exchange.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  CURLcode code = CURLE_OK;
  bool cancelled = false;
  {
    Attachment attached(multi.get(), h);
    int running = 1;
    while (true) {
      // Drives the transfer as far as it can without blocking. running drops to 0 once it has
      // finished, whether it succeeded or failed.
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) return Fail(req, curl_multi_strerror(mc));
      if (running == 0) break;
      // Cancellation is noticed at most about one poll interval late. Breaking out leaves the
      // Attachment destructor to detach the unfinished transfer.
      if (req.cancel && req.cancel->Cancelled()) {
        cancelled = true;
        break;
      }
      // Waits up to kCancelPollMs for socket activity and returns early when there is work, so the
      // loop does not spin.
      mc = curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr);
      if (mc != CURLM_OK) return Fail(req, curl_multi_strerror(mc));
    }
    if (!cancelled) {
      int left = 0;
      // The transfer's result code comes from the multi handle's message queue; only this handle's
      // DONE message counts.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
      }
    }
  }

  // The flags are checked before the curl code, since a 0 from OnBody surfaces only as a generic
  // write error.
  if (cancelled) return FailWith(req, ErrCancelled);
  if (t.too_large) return FailWith(req, ErrBodyTooLarge);
  if (t.aborted) return FailWith(req, ErrAborted);
  if (code == CURLE_OPERATION_TIMEDOUT) return FailWith(req, ErrTimeout);
  if (code != CURLE_OK) return Fail(req, errbuf[0] ? errbuf : curl_easy_strerror(code));
  // Needed when no body arrived, as with HEAD or an empty reply, because OnBody never ran.
  t.CompleteHead();
  return std::move(t.response);
}

Result<HttpResponse> Get(const std::string& url, const Headers& headers,
                         std::chrono::milliseconds timeout, std::optional<CancelToken> cancel) {
  HttpRequest req;
  req.url = url;
  req.headers = headers;
  req.timeout = timeout;
  req.cancel = std::move(cancel);
  return Do(req);
}

Result<HttpResponse> PostJson(const std::string& url, const Headers& headers, std::string body,
                              std::chrono::milliseconds timeout,
                              std::optional<CancelToken> cancel) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  // The JSON content type is added after the caller's headers.
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = timeout;
  req.cancel = std::move(cancel);
  return Do(req);
}

std::string MaskSecrets(std::string_view text) {
  // Each pattern is compiled once, on first use. RE2 objects may be used from several threads at
  // once.
  static const RE2 query_secret(
      R"((?i)([?&;][a-z0-9_.\-]*(?:key|token|secret|passw|sig|auth|credential)[a-z0-9_.\-]*=)[^&#\s"'<>]+)");
  static const RE2 url_userinfo(R"((?i)(\b[a-z][a-z0-9+.\-]*://)[^/?#@\s]+@)");
  static const RE2 secret_header(
      R"((?i)(\b(?:proxy-)?authorization|\bx-api-key|\bx-goog-api-key|\bapi-key)(\s*:\s*)[^\r\n]+)");
  static const RE2 bearer(R"((?i)(\bbearer)\s+[A-Za-z0-9._~+/=\-]+)");
  std::string out(text);
  RE2::GlobalReplace(&out, query_secret, R"(\1***)");
  RE2::GlobalReplace(&out, url_userinfo, R"(\1***@)");
  RE2::GlobalReplace(&out, secret_header, R"(\1\2***)");
  RE2::GlobalReplace(&out, bearer, R"(\1 ***)");
  return out;
}

}  // namespace zelto::net
