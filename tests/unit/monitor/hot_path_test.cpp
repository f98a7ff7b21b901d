// The generation loop updates the live record on every token: those updates must not
// allocate. Counted with a replacement operator new in this test binary.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "engine/live_activity.h"

namespace {
thread_local bool gCounting = false;
thread_local long gAllocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (gCounting) ++gAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zelto::engine {
namespace {

TEST(LiveRecordHotPath, PerTokenUpdatesDoNotAllocate) {
  LiveRecord r;
  r.SetGenClient("a client name long enough to live on the heap, not in the small buffer");
  r.GenBegin(100, 4096);
  gCounting = true;
  gAllocations = 0;
  for (int i = 1; i <= 1000; ++i) {
    const LiveRecord::Elapsed t(i * 0.01);
    if (i == 1) r.GenFirstToken(t);
    r.GenTick(i, t);
    r.SetContextUsed(100 + i);
  }
  r.GenEnd(100, 1000);
  (void)r.LastGenSpeeds();
  gCounting = false;
  EXPECT_EQ(gAllocations, 0);
  EXPECT_EQ(r.Gen().ContextUsed, 1100);
}

}  // namespace
}  // namespace zelto::engine
