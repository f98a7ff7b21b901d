// Our HTTP server: cpp-httplib parses requests and writes replies; this adapter owns
// the sockets, the threads and the limits around it.
//
// Shape:
// - one accept thread; each new connection goes to an idle poller (epoll), which
//   costs no thread while the connection is quiet, so thousands of idle or slow-to-
//   start connections cannot starve the workers;
// - a connection with a request arriving is served by a worker thread (a pool that
//   grows on demand up to Limits::max_workers); between keep-alive requests it goes
//   back to the poller;
// - every request gets a CancelToken that probes its socket, so a handler sees the
//   client hang up for streamed and whole replies alike;
// - Shutdown stops accepting, closes idle connections and waits for requests in
//   progress until a deadline.
//
// Threading: Bind, then Serve on one thread; Shutdown from any other thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "net/handler.h"
#include "util/error.h"

namespace zelto::net {

struct Limits {
  // The request line and headers must arrive within this time of the connection
  // opening (or, on a kept-alive connection, of the request's first byte).
  std::chrono::milliseconds read_header_timeout{5000};
  // Request line plus headers larger than this are refused (400).
  size_t max_header_bytes = 64 * 1024;
  // Bodies larger than this are refused with 413 and the error envelope.
  size_t max_body_bytes = 8 * 1024 * 1024;
  // A body upload or a reply write that makes no progress for this long ends the
  // connection (no total limit: long streams and slow links are fine).
  std::chrono::milliseconds body_read_timeout{60000};
  std::chrono::milliseconds write_timeout{60000};
  // A kept-alive connection may stay quiet this long between requests.
  std::chrono::milliseconds keep_alive_timeout{30000};
  size_t keep_alive_max_requests = 100;
  // Worker threads: each in-progress request (a long stream included) holds one.
  size_t max_workers = 256;
  int listen_backlog = 1024;
};

class HttpServer {
 public:
  explicit HttpServer(Handler root, Limits limits = Limits());
  ~HttpServer();  // shuts down (without waiting) if still serving
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host:port (port 0 picks a free port). Errors read like
  // "listen tcp 127.0.0.1:8990: bind: Address already in use".
  Status Bind(const std::string& host, int port);
  int port() const;  // the bound port

  // Accepts and serves until Shutdown; Ok after a Shutdown, an error when accepting
  // failed for good.
  Status Serve();

  // Stops accepting, closes idle connections, lets requests in progress finish
  // until `deadline`. True when everything finished in time.
  bool Shutdown(std::chrono::milliseconds deadline);

  const Limits& limits() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The error envelope body the adapter itself writes (413 and 500); the server
// module's writers produce the same shape.
std::string ErrorEnvelope(const std::string& message);

}  // namespace zelto::net
