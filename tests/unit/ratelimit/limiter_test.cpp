#include "ratelimit/limiter.h"

#include <gtest/gtest.h>

namespace zelto::ratelimit {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  Limiter::TimePoint now{};
  Limiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(Limiter, BurstThenSteadyRefill) {
  FakeClock clock;
  Limiter limiter(10.0, 20, clock.fn());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.Allow("a")) << i;
  EXPECT_FALSE(limiter.Allow("a"));  // the 21st in the same instant
  EXPECT_FALSE(limiter.Allow("a"));  // a refusal takes nothing and gives nothing

  clock.now += 50ms;  // half a token
  EXPECT_FALSE(limiter.Allow("a"));
  clock.now += 50ms;  // the other half: one token in all since the last refusal
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_FALSE(limiter.Allow("a"));

  clock.now += 1s;  // ten more
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Allow("a")) << i;
  EXPECT_FALSE(limiter.Allow("a"));
}

TEST(Limiter, RefillIsCappedAtTheBurst) {
  FakeClock clock;
  Limiter limiter(10.0, 20, clock.fn());
  EXPECT_TRUE(limiter.Allow("a"));
  clock.now += 1h;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.Allow("a")) << i;
  EXPECT_FALSE(limiter.Allow("a"));
}

TEST(Limiter, ClientsHaveSeparateBuckets) {
  FakeClock clock;
  Limiter limiter(10.0, 2, clock.fn());
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_FALSE(limiter.Allow("a"));
  EXPECT_TRUE(limiter.Allow("b"));
  EXPECT_TRUE(limiter.Allow("b"));
  EXPECT_FALSE(limiter.Allow("b"));
}

TEST(Limiter, ReaperDropsOnlyIdleBuckets) {
  FakeClock clock;
  Limiter limiter(10.0, 20, clock.fn());
  limiter.Allow("old");
  clock.now += 200s;
  limiter.Allow("recent");
  clock.now += 101s;  // "old" idle 301 s, "recent" 101 s
  limiter.Reap();
  EXPECT_EQ(limiter.BucketCount(), 1u);
  // A reaped client starts again with a full bucket.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.Allow("old")) << i;
  EXPECT_FALSE(limiter.Allow("old"));
}

TEST(ClientKey, ForwardedForCountsOnlyFromThisMachine) {
  struct Case {
    const char* forwarded;
    const char* remote;
    const char* key;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "192.168.1.7", "192.168.1.7"},
           {"", "192.168.1.7:5123", "192.168.1.7"},
           {"", "[::1]:5123", "::1"},
           {"", "::1", "::1"},
           {"10.0.0.5:4000", "127.0.0.1", "10.0.0.5"},
           {"10.0.0.5", "127.0.0.1", "10.0.0.5"},
           {"10.0.0.5, 10.0.0.6", "127.0.0.1", "10.0.0.5, 10.0.0.6"},
           {"10.0.0.5", "::1", "10.0.0.5"},
           {"[2001:db8::1]:80", "127.0.0.1:9", "2001:db8::1"},
           // A remote peer cannot pick its own bucket.
           {"10.0.0.5", "192.168.1.7", "192.168.1.7"},
       }) {
    EXPECT_EQ(ClientKey(c.forwarded, c.remote), c.key) << c.forwarded << " via " << c.remote;
  }
}

}  // namespace
}  // namespace zelto::ratelimit
