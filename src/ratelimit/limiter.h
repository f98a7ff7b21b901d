// Per-client token buckets for the chat endpoint.
//
// Each client key owns a bucket of `burst` tokens that refills continuously at `rate`
// tokens per second; a request takes one token or is refused. Buckets idle for five
// minutes are dropped by a reaper thread, so memory follows the clients seen recently.
//
// Threading: Allow() may be called from any number of request workers at once; one
// mutex guards the map and every bucket. The Limiter owns its reaper thread and stops
// and joins it on destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace zelto::ratelimit {

class Limiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // Reaping interval, and how long a bucket may stay unused before it is dropped.
  static constexpr std::chrono::seconds kCleanup{300};

  // Starts the reaper. `clock` defaults to the steady clock; tests inject their own.
  Limiter(double rate_per_second, int burst, Clock clock = {});
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes a token from `key`'s bucket; false when none is left.
  bool Allow(const std::string& key);

  // Drops every bucket unused for longer than kCleanup. The reaper calls this.
  void Reap();

  std::size_t BucketCount() const;

 private:
  struct Bucket {
    double tokens;
    TimePoint last_seen;
  };

  void ReaperLoop();

  const double rate_;
  const int burst_;
  const Clock clock_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::condition_variable wake_;
  std::thread reaper_;
};

// The key a request is counted under: the client's address, or the first
// X-Forwarded-For value (without a port) when the connection comes from this machine,
// where a local reverse proxy may stand in front of us. A remote peer cannot choose
// its own key by sending that header.
std::string ClientKey(std::string_view forwarded_for, std::string_view remote_addr);

// Headers and body of the refusal.
inline constexpr std::string_view kRetryAfterSeconds = "1";
inline constexpr std::string_view kRefusalBody = "{\"error\":\"rate limit exceeded\"}\n";

}  // namespace zelto::ratelimit
