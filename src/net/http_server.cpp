#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace zelto::net {

namespace {

using Clock = std::chrono::steady_clock;

int MillisUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on fd; true when ready, false on timeout or error.
bool WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }
}

void AddrToText(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// One client connection. The worker serving it reads and writes through the
// httplib::Stream interface (reads are buffered; writes go straight to the socket,
// so each write of a stream reaches the client at once). PeerClosed and Close may
// be called from other threads (the cancel probe).
class Conn : public httplib::Stream, public std::enable_shared_from_this<Conn> {
 public:
  Conn(int fd, const Limits& limits) : fd_(fd), limits_(limits), accepted_at_(Clock::now()) {}

  ~Conn() override { Close(); }

  // ---- httplib::Stream ----
  bool is_readable() const override {
    return pos_ < in_.size() || WaitFd(fd_, POLLIN, ReadTimeoutMs());
  }
  bool is_writable() const override {
    return WaitFd(fd_, POLLOUT, static_cast<int>(limits_.write_timeout.count())) && !PeerClosed();
  }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddrToText(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddrToText(ss, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // ---- serving state (worker thread only) ----
  void BeginRequest(Clock::time_point header_deadline) {
    in_header_ = true;
    line_has_text_ = false;
    header_bytes_ = 0;
    body_bytes_ = 0;
    body_cap_hit_ = false;
    header_deadline_ = header_deadline;
    request_started = false;
    must_close = false;
  }
  bool HasBufferedInput() const { return pos_ < in_.size(); }
  // True when the buffered input holds a whole request line and header block (or
  // more than the header cap, which the parser then refuses).
  bool HeaderBuffered() const {
    std::string_view rest = std::string_view(in_).substr(pos_);
    return rest.find("\n\n") != std::string_view::npos || rest.find("\n\r\n") != std::string_view::npos ||
           rest.size() > limits_.max_header_bytes;
  }

  enum class Pull { kMore, kClosed };
  // Takes whatever the socket holds without blocking (the idle poller's thread, while
  // no worker owns the connection).
  Pull PullAvailable() {
    char buf[16384];
    while (in_.size() - pos_ <= limits_.max_header_bytes) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        Compact();
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return Pull::kClosed;
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? Pull::kMore : Pull::kClosed;
    }
    return Pull::kMore;
  }
  bool body_cap_hit() const { return body_cap_hit_; }
  Clock::time_point accepted_at() const { return accepted_at_; }

  bool fresh = true;          // no request served yet
  size_t served = 0;          // requests served on this connection
  bool request_started = false;  // the request line and headers parsed
  bool must_close = false;    // unread request bytes: the connection cannot be reused

  // ---- any thread ----
  // True when the client has closed its side (or the connection is gone).
  bool PeerClosed() const {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return true;
    char b;
    ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    return false;
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

  // Closes after sending our side's end and discarding what the client still sends
  // for a moment, so a reply written before unread request bytes is not lost to a
  // connection reset.
  void LingeringClose(std::chrono::milliseconds linger) {
    {
      std::lock_guard lock(mu_);
      if (fd_ < 0) return;
      ::shutdown(fd_, SHUT_WR);
    }
    auto until = Clock::now() + linger;
    char sink[16384];
    while (Clock::now() < until && WaitFd(fd_, POLLIN, MillisUntil(until))) {
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    Close();
  }

  int fd() const { return fd_; }

 private:
  int ReadTimeoutMs() const {
    if (in_header_) return MillisUntil(header_deadline_);
    return static_cast<int>(limits_.body_read_timeout.count());
  }
  bool Fill();
  // Drops consumed input so the buffer holds only what is still to be read.
  void Compact() {
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    } else if (pos_ > 65536) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
  }

  mutable std::mutex mu_;  // guards closing fd_ against the probe
  int fd_;
  const Limits limits_;
  Clock::time_point accepted_at_;

  std::string in_;  // received, not yet consumed from pos_
  size_t pos_ = 0;
  bool in_header_ = true;
  bool line_has_text_ = false;
  size_t header_bytes_ = 0;
  size_t body_bytes_ = 0;
  bool body_cap_hit_ = false;
  Clock::time_point header_deadline_;
};

bool Conn::Fill() {
  char buf[16384];
  while (true) {
    int timeout = ReadTimeoutMs();
    if (timeout <= 0 || !WaitFd(fd_, POLLIN, timeout)) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      Compact();
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return true;  // end of input: read() reports 0
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
}

ssize_t Conn::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (pos_ == in_.size()) {
    if (!Fill()) return -1;
    if (pos_ == in_.size()) return 0;
  }
  size_t n = std::min(size, in_.size() - pos_);
  if (in_header_) {
    // Hand out bytes up to the blank line that ends the headers, so the header
    // deadline and size cap cover exactly the request line and headers.
    size_t i = 0;
    while (i < n) {
      char c = in_[pos_ + i++];
      if (c == '\n') {
        if (!line_has_text_) {
          in_header_ = false;
          break;
        }
        line_has_text_ = false;
      } else if (c != '\r') {
        line_has_text_ = true;
      }
    }
    n = i;
    header_bytes_ += n;
    if (header_bytes_ > limits_.max_header_bytes) return -1;
  } else {
    body_bytes_ += n;
    // Room for chunk framing above the body cap; the parser enforces the exact cap.
    size_t cap = limits_.max_body_bytes + limits_.max_body_bytes / 8 + 65536;
    if (body_bytes_ > cap) {
      body_cap_hit_ = true;
      return -1;
    }
  }
  std::memcpy(ptr, in_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t Conn::write(const char* ptr, size_t size) {
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd_, ptr + off, size - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd_, POLLOUT, static_cast<int>(limits_.write_timeout.count()))) return -1;
      continue;
    }
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// The connection the current worker thread is serving (for the dispatcher and the
// error handler, which httplib calls without it).
thread_local Conn* tls_conn = nullptr;

// Exposes the request processing of httplib without its socket handling.
class Engine : public httplib::Server {
 public:
  using httplib::Server::process_request;
  // Responses that stream check this to see whether the server is stopping; it
  // must look valid for as long as requests are being served, drain included.
  void MarkServing(int fd) { svr_sock_ = fd; }
};

// Parked connections waiting for their next request, watched by one epoll thread.
class IdlePoller {
 public:
  using Ready = std::function<void(std::shared_ptr<Conn>)>;

  IdlePoller(Ready ready, std::chrono::milliseconds header_timeout)
      : ready_(std::move(ready)), header_timeout_(header_timeout) {}
  ~IdlePoller() { Stop(); }

  Status Start() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakefd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd_ < 0 || wakefd_ < 0) return Error(fmt::format("epoll: {}", std::strerror(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakefd_;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
    thread_ = std::thread([this] { Loop(); });
    return Status::Ok();
  }

  void Watch(std::shared_ptr<Conn> conn, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      conn->Close();
      return;
    }
    int fd = conn->fd();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    watched_[fd] = Entry{std::move(conn), deadline};
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) watched_.erase(fd);
  }

  // Closes every parked connection and every one parked from now on.
  void CloseAll() {
    std::unordered_map<int, Entry> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [fd, e] : watched_) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
      dropped.swap(watched_);
    }
    for (auto& [fd, e] : dropped) e.conn->Close();
  }

  void Stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakefd_, &one, sizeof one);
      thread_.join();
    }
    CloseAll();
    if (epfd_ >= 0) ::close(epfd_);
    if (wakefd_ >= 0) ::close(wakefd_);
    epfd_ = wakefd_ = -1;
  }

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    Clock::time_point deadline;
  };

  void Loop() {
    epoll_event events[128];
    while (!stop_.load()) {
      int n = ::epoll_wait(epfd_, events, 128, 250);
      std::vector<std::shared_ptr<Conn>> ready, expired;
      {
        std::lock_guard lock(mu_);
        auto now = Clock::now();
        for (int i = 0; i < n; ++i) {
          int fd = events[i].data.fd;
          if (fd == wakefd_) continue;
          auto it = watched_.find(fd);
          if (it == watched_.end()) continue;
          Entry& e = it->second;
          bool had_input = e.conn->HasBufferedInput();
          // Headers are gathered here, without a thread: a connection reaches a worker
          // only once its request line and headers are complete.
          if (!(events[i].events & EPOLLIN) || e.conn->PullAvailable() == Conn::Pull::kClosed) {
            ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
            if (e.conn->HeaderBuffered()) {
              ready.push_back(std::move(e.conn));  // answer what arrived before the close
            } else {
              expired.push_back(std::move(e.conn));
            }
            watched_.erase(it);
            continue;
          }
          if (e.conn->HeaderBuffered()) {
            ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
            ready.push_back(std::move(e.conn));
            watched_.erase(it);
            continue;
          }
          // A kept-alive connection starting its next request: the header deadline
          // now runs from its first byte.
          if (!had_input && e.conn->HasBufferedInput() && !e.conn->fresh) {
            e.deadline = now + header_timeout_;
          }
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
          ev.data.fd = fd;
          ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
        }
        for (auto it = watched_.begin(); it != watched_.end();) {
          if (it->second.deadline <= now) {
            ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->first, nullptr);
            expired.push_back(std::move(it->second.conn));
            it = watched_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& c : expired) c->Close();
      for (auto& c : ready) ready_(std::move(c));
    }
  }

  Ready ready_;
  std::chrono::milliseconds header_timeout_;
  int epfd_ = -1, wakefd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::unordered_map<int, Entry> watched_;
  bool closed_ = false;
};

// Worker threads that serve connections with a request arriving. Grows on demand
// up to `max` threads; threads stay for the life of the server.
class Workers {
 public:
  using Serve = std::function<void(std::shared_ptr<Conn>)>;
  Workers(size_t max, Serve serve) : max_(std::max<size_t>(1, max)), serve_(std::move(serve)) {}
  ~Workers() { Stop(); }

  void Submit(std::shared_ptr<Conn> conn) {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      conn->Close();
      return;
    }
    queue_.push_back(std::move(conn));
    if (idle_ == 0 && threads_.size() < max_) {
      threads_.emplace_back([this] { Loop(); });
    }
    cv_.notify_one();
  }

  // Waits until no connection is queued or being served, or the deadline passes.
  bool WaitIdle(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_until(lock, deadline, [&] { return queue_.empty() && busy_ == 0; });
  }

  void Stop() {
    std::deque<std::shared_ptr<Conn>> left;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      left.swap(queue_);
    }
    cv_.notify_all();
    for (auto& c : left) c->Close();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping
      auto conn = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      serve_(std::move(conn));
      lock.lock();
      --busy_;
      if (queue_.empty() && busy_ == 0) done_cv_.notify_all();
    }
  }

  const size_t max_;
  Serve serve_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::shared_ptr<Conn>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0, busy_ = 0;
  bool stopping_ = false;
};

bool MethodReadsBody(const std::string& m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "PRI" || m == "DELETE";
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

std::string ErrorEnvelope(const std::string& message) {
  return json::Dump(json::Json{{"error", message}}) + "\n";
}

class HttpServer::Impl {
 public:
  Impl(Handler root, Limits limits)
      : root_(std::move(root)),
        limits_(limits),
        poller_([this](std::shared_ptr<Conn> c) { workers_.Submit(std::move(c)); },
                limits_.read_header_timeout),
        workers_(limits_.max_workers, [this](std::shared_ptr<Conn> c) { ServeConn(std::move(c)); }) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ConfigureEngine();
  }

  ~Impl() {
    stopping_.store(true);
    Wake();
    poller_.Stop();
    workers_.Stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Status Bind(const std::string& host_in, int port) {
    std::string host = host_in;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                        std::to_string(port);
    RaiseOpenFileLimit();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string port_text = std::to_string(port);
    int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
    if (gai != 0) return Error(fmt::format("listen tcp {}: {}", shown, ::gai_strerror(gai)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(fmt::format("listen tcp {}: socket: {}", shown, std::strerror(errno)));
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      int err = errno;
      ::close(fd);
      return Error(fmt::format("listen tcp {}: bind: {}", shown, std::strerror(err)));
    }
    if (::listen(fd, limits_.listen_backlog) != 0) {
      int err = errno;
      ::close(fd);
      return Error(fmt::format("listen tcp {}: listen: {}", shown, std::strerror(err)));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    std::string ip;
    AddrToText(ss, ip, port_);
    listen_fd_ = fd;
    engine_.MarkServing(fd);
    return Status::Ok();
  }

  Status Serve() {
    if (listen_fd_ < 0) return Error("serve: not bound");
    if (wake_fd_ < 0) return Error("serve: eventfd unavailable");
    if (Status st = poller_.Start(); !st.ok()) return st;
    serving_.store(true);
    Status result = AcceptLoop();
    ::close(listen_fd_);
    listen_fd_ = -1;
    return result;
  }

  bool Shutdown(std::chrono::milliseconds deadline) {
    auto until = Clock::now() + deadline;
    draining_.store(true);
    stopping_.store(true);
    Wake();
    poller_.CloseAll();
    return workers_.WaitIdle(until);
  }

  int port() const { return port_; }
  const Limits& limits() const { return limits_; }

 private:
  void Wake() {
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
  }

  Status AcceptLoop() {
    while (!stopping_.load()) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, 1000);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error(fmt::format("accept: poll: {}", std::strerror(errno)));
      }
      if (stopping_.load()) break;
      if (!(fds[0].revents & POLLIN)) continue;
      for (int i = 0; i < 64; ++i) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors or memory: let connections finish, then retry.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            break;
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
          return Error(fmt::format("accept: {}", std::strerror(errno)));
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto conn = std::make_shared<Conn>(fd, limits_);
        poller_.Watch(conn, conn->accepted_at() + limits_.read_header_timeout);
      }
    }
    return Status::Ok();
  }

  void ConfigureEngine() {
    engine_.set_payload_max_length(limits_.max_body_bytes);
    // Only used to advertise our keep-alive policy in the Keep-Alive header.
    engine_.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive_timeout).count());
    engine_.set_keep_alive_max_count(limits_.keep_alive_max_requests);

    httplib::Server::Handler dispatch = [this](const Request& req, Response& res) {
      Dispatch(req, res);
    };
    engine_.Get(".*", dispatch);
    engine_.Post(".*", dispatch);
    engine_.Put(".*", dispatch);
    engine_.Patch(".*", dispatch);
    engine_.Delete(".*", dispatch);
    engine_.Options(".*", dispatch);

    engine_.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
      Conn* c = tls_conn;
      if (c && (c->body_cap_hit() || !c->request_started)) c->must_close = true;
      if (c && c->body_cap_hit()) res.status = 413;
      if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
      if (res.status == 413) {
        res.set_content(ErrorEnvelope("request body too large"), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }));

    engine_.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
      std::string what = "unknown exception";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      Logf("zelto: handler for {} {} failed: {}", req.method, req.path, what);
      res.status = 500;
      res.headers.clear();
      res.set_content(ErrorEnvelope("internal error"), "application/json");
    });

    setup_ = [](Request& req) {
      Conn* c = tls_conn;
      if (c) c->request_started = true;
      // Range requests are answered by the static file handler itself.
      req.ranges.clear();
      // The peer's address comes from the socket, never from a header a client sent.
      for (const char* name : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        req.headers.erase(name);
      }
      req.set_header("REMOTE_ADDR", req.remote_addr);
      req.set_header("REMOTE_PORT", std::to_string(req.remote_port));
      req.set_header("LOCAL_ADDR", req.local_addr);
      req.set_header("LOCAL_PORT", std::to_string(req.local_port));

      bool chunked = ToLower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
      bool has_length = req.has_header("Content-Length");
      if (MethodReadsBody(req.method)) {
        // Without a length or chunking a request has no body; the parser would
        // otherwise read until the client closes.
        if (!has_length && !chunked) {
          if (req.method == "DELETE") return;
          req.set_header("Content-Length", "0");
        }
        if (req.method == "DELETE" && chunked && !has_length && c) c->must_close = true;
      } else if ((chunked || (has_length && req.get_header_value("Content-Length") != "0")) && c) {
        c->must_close = true;  // a body nobody reads: never parse it as the next request
      }
    };
  }

  void Dispatch(const Request& req, Response& res) {
    CancelToken cancel;
    if (Conn* c = tls_conn) {
      std::weak_ptr<Conn> weak = c->weak_from_this();
      cancel.SetProbe([weak] {
        auto conn = weak.lock();
        return !conn || conn->PeerClosed();
      });
    }
    RequestContext ctx(cancel);
    root_(req, res, ctx);
    if (res.status == -1) res.status = 200;
  }

  void ServeConn(std::shared_ptr<Conn> c) {
    // The poller hands over complete headers, so this deadline only matters for a
    // header block that exceeds the cap.
    auto header_deadline = Clock::now() + limits_.read_header_timeout;
    c->fresh = false;
    while (true) {
      c->BeginRequest(header_deadline);
      bool last = draining_.load() || ++c->served >= limits_.keep_alive_max_requests;
      bool connection_closed = false;
      bool ok = false;
      tls_conn = c.get();
      try {
        ok = engine_.process_request(*c, last, connection_closed, setup_);
      } catch (const std::exception& e) {
        Logf("zelto: http: request failed: {}", e.what());
      } catch (...) {
        Logf("zelto: http: request failed");
      }
      tls_conn = nullptr;
      if (c->must_close && c->request_started) {
        c->LingeringClose(std::chrono::milliseconds(500));
        return;
      }
      if (!ok || connection_closed || last || c->must_close || draining_.load()) {
        c->Close();
        return;
      }
      if (c->HeaderBuffered()) {  // pipelined: the next request is already here
        header_deadline = Clock::now() + limits_.read_header_timeout;
        continue;
      }
      auto now = Clock::now();
      poller_.Watch(c, now + (c->HasBufferedInput() ? limits_.read_header_timeout : limits_.keep_alive_timeout));
      return;
    }
  }

  Handler root_;
  Limits limits_;
  Engine engine_;
  std::function<void(Request&)> setup_;
  IdlePoller poller_;
  Workers workers_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> draining_{false};
};

HttpServer::HttpServer(Handler root, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(root), limits)) {}
HttpServer::~HttpServer() = default;
Status HttpServer::Bind(const std::string& host, int port) { return impl_->Bind(host, port); }
int HttpServer::port() const { return impl_->port(); }
Status HttpServer::Serve() { return impl_->Serve(); }
bool HttpServer::Shutdown(std::chrono::milliseconds deadline) { return impl_->Shutdown(deadline); }
const Limits& HttpServer::limits() const { return impl_->limits(); }

}  // namespace zelto::net
