/*
 * Implements the token-bucket limiter. Allow refills a client's bucket from the time since its
 * last request and then spends one token. A reaper thread started by the constructor wakes every
 * kCleanup to drop idle buckets, and the destructor sets stopping_ under the lock, wakes the
 * thread and joins it. ClientKey chooses the address a request is counted under.
 */
#include "ratelimit/limiter.h"

#include <algorithm>

#include "net/host_port.h"

namespace zelto::ratelimit {

Limiter::Limiter(double rate_per_second, int burst, Clock clock)
    : rate_(rate_per_second),
      burst_(burst),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      reaper_([this] { ReaperLoop(); }) {}

Limiter::~Limiter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  reaper_.join();
}

bool Limiter::Allow(const std::string& key) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  // A new key starts full at burst_ tokens and spends one at once.
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(burst_), now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.last_seen).count();
    // With rate 2 and burst 5, a bucket at 0.5 tokens that was idle for 1.5 s refills to min(5,
    // 3.5) = 3.5; a clock that steps backwards adds nothing.
    b.tokens = std::min(static_cast<double>(burst_), b.tokens + std::max(0.0, elapsed) * rate_);
    b.last_seen = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return true;
  }
  return false;
}

void Limiter::Reap() {
  std::lock_guard lock(mu_);
  const TimePoint cutoff = clock_() - kCleanup;
  std::erase_if(buckets_, [&](const auto& entry) { return entry.second.last_seen < cutoff; });
}

std::size_t Limiter::BucketCount() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void Limiter::ReaperLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The predicate makes wait_for return true only when stopping_ is set, so the destructor ends
    // the wait early. The lock is released around Reap because Reap takes mu_ itself.
    if (wake_.wait_for(lock, kCleanup, [this] { return stopping_; })) break;
    lock.unlock();
    Reap();
    lock.lock();
  }
}

std::string ClientKey(std::string_view forwarded_for, std::string_view remote_addr) {
  auto host_of = [](std::string_view address) {
    if (auto hp = net::SplitHostPort(address)) return hp->host;
    return std::string(address);
  };
  const std::string remote = host_of(remote_addr);
  // The forwarded value is used only when the peer address is loopback.
  if (!forwarded_for.empty() && net::IsLoopbackIP(remote)) return host_of(forwarded_for);
  return remote;
}

}  // namespace zelto::ratelimit
