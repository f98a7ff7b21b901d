// The one outbound HTTP client of the process, on libcurl.
//
// Every call to an outside service (cloud providers, Ollama, the model hub, the release
// check, other copies of this program, peers) goes through Do(). A request carries its
// own timeouts and an optional CancelToken; streaming callers receive the body in
// chunks as it arrives (server-sent events, downloads) instead of one buffered string.
//
// Error texts never carry secrets: URLs and header values are passed through
// MaskSecrets() before they reach an Error, so callers may log errors as they are.
//
// Threading: Do() is reentrant; any number of threads may call it at once. The
// callbacks of one request run on the calling thread, inside Do().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.h"
#include "util/error.h"

namespace zelto::net {

// Sentinels, compared with Error::Is().
inline const Error ErrCancelled = Error::Sentinel("request cancelled");
inline const Error ErrTimeout = Error::Sentinel("timed out");
inline const Error ErrBodyTooLarge = Error::Sentinel("response body too large");
inline const Error ErrAborted = Error::Sentinel("stopped by the body callback");

using Headers = std::vector<std::pair<std::string, std::string>>;

// Status line and headers of the final response (after redirects).
struct ResponseHead {
  int status = 0;
  Headers headers;  // names lower-cased, in arrival order
  std::string effective_url;

  // First header of that (case-insensitive) name, or empty.
  std::string Header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty, or always for POST/PUT/PATCH

  // Whole exchange; zero means no limit (downloads use stall_timeout instead).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10'000};
  // Give up when fewer than one byte per second arrives for this long; zero = off.
  std::chrono::milliseconds stall_timeout{0};

  bool follow_redirects = true;
  int max_redirects = 10;

  // "Range: bytes=first-[last]".
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range;

  std::optional<CancelToken> cancel;

  // Streaming: called with each body chunk of the final response, in order. Returning
  // false stops the transfer (Do() then fails with ErrAborted). The body is not
  // buffered when this is set.
  std::function<bool(const ResponseHead&, std::string_view chunk)> on_body;

  // Cap on a buffered body; exceeding it fails with ErrBodyTooLarge.
  std::size_t max_body_bytes = 64u << 20;
};

struct HttpResponse {
  ResponseHead head;
  std::string body;  // empty when on_body consumed it

  int status() const { return head.status; }
  std::string Header(std::string_view name) const { return head.Header(name); }
};

// Runs one exchange. Any HTTP status is a success here; only transport failures,
// timeouts, cancellation and the caps are errors, texted as
// "<METHOD> <masked url>: <cause>".
Result<HttpResponse> Do(const HttpRequest& request);

// Shorthands for the common cases.
Result<HttpResponse> Get(const std::string& url, const Headers& headers,
                         std::chrono::milliseconds timeout,
                         std::optional<CancelToken> cancel = std::nullopt);
Result<HttpResponse> PostJson(const std::string& url, const Headers& headers, std::string body,
                              std::chrono::milliseconds timeout,
                              std::optional<CancelToken> cancel = std::nullopt);

// Replaces secrets in free text: values of key-like query parameters (key, api_key,
// token, access_token, password, secret, sig, signature, …), user:password@ in URLs,
// and the values after Authorization / X-Api-Key / X-Goog-Api-Key / "Bearer ".
std::string MaskSecrets(std::string_view text);

}  // namespace zelto::net
