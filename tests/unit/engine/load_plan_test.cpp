/*
 * Tests the model load planning helpers. contextSizesToTry orders the context sizes to attempt,
 * and gpuLayerLadder gives fallback GPU layer counts. resolveContextTune merges a profile with
 * ZELTO_* variables, and applyContextTune writes the result onto llama_context_params.
 * vramClaimBytes estimates how much VRAM a load claims. The fixture unsets the tuning variables
 * after each test.
 */
#include <gtest/gtest.h>

#include "engine/load_plan.h"
#include "util/env.h"

namespace zelto::engine {
namespace {

TEST(LoadPlan, ContextSearchOrder) {
  struct Case {
    uint32_t requested;
    std::vector<uint32_t> order;
  } cases[] = {
      {16384, {16384, 8192, 4096, 32768}},
      {8192, {8192, 4096, 32768, 16384}},
      {12000, {12000, 8192, 4096, 32768, 16384}},
      {65536, {65536, 32768, 16384, 8192, 4096}},
      {0, {8192, 4096, 32768, 16384}},
      {1024, {1024, 32768, 16384, 8192, 4096}},
      {4096, {4096, 32768, 16384, 8192}},
  };
  // The requested size comes first, and 0 is treated as 8192. Then come the smaller of 4096..32768
  // from largest down, then the larger ones from largest down, with no size repeated. For example,
  // 8192 gives 8192, 4096, 32768, 16384.
  for (const auto& c : cases) EXPECT_EQ(contextSizesToTry(c.requested), c.order) << c.requested;
}

TEST(LoadPlan, GpuLayerLadder) {
  // Steps are 3/4, 2/4 and 1/4 of the layer count with integer division: 40 gives 30, 20, 10. For
  // 2, the third step would be 0 and is left out. With fewer than 2 layers there is no ladder.
  EXPECT_EQ(gpuLayerLadder(40), (std::vector<int>{30, 20, 10}));
  EXPECT_EQ(gpuLayerLadder(4), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(gpuLayerLadder(2), (std::vector<int>{1, 1}));
  EXPECT_EQ(gpuLayerLadder(1), std::vector<int>{});
  EXPECT_EQ(gpuLayerLadder(0), std::vector<int>{});
}

class ContextTuneTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v : {"ZELTO_N_UBATCH", "ZELTO_KV_TYPE_K", "ZELTO_KV_TYPE_V", "ZELTO_FLASH_ATTN"}) {
      env::Unset(v);
    }
  }
  // Sets every field the tune may touch to a known value, so a test can tell an untouched field
  // from a written one.
  static llama_context_params Base() {
    llama_context_params p{};
    p.n_ubatch = 512;
    p.type_k = GGML_TYPE_F16;
    p.type_v = GGML_TYPE_F16;
    p.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_AUTO;
    return p;
  }
};

TEST_F(ContextTuneTest, NothingSetLeavesTheLibraryDefaults) {
  auto p = Base();
  applyContextTune(&p, resolveContextTune({}));
  EXPECT_EQ(p.n_ubatch, 512u);
  EXPECT_EQ(p.type_k, GGML_TYPE_F16);
  EXPECT_EQ(p.flash_attn_type, LLAMA_FLASH_ATTN_TYPE_AUTO);
}

// The env micro-batch of 256 beats the profile's 512. The profile's kvTypeK and flashAttn beat the
// env. type_v has no profile value, so the trimmed env " 8 " applies.
TEST_F(ContextTuneTest, EnvironmentMicroBatchBeatsProfileButProfileBeatsEnvironmentElsewhere) {
  env::Set("ZELTO_N_UBATCH", "256");
  env::Set("ZELTO_KV_TYPE_K", "8");
  env::Set("ZELTO_KV_TYPE_V", " 8 ");
  env::Set("ZELTO_FLASH_ATTN", "1");
  ProfileTune profile;
  profile.nUbatch = 512;
  profile.kvTypeK = 1;
  profile.flashAttn = 0;
  auto p = Base();
  applyContextTune(&p, resolveContextTune(profile));
  EXPECT_EQ(p.n_ubatch, 256u);
  EXPECT_EQ(p.type_k, static_cast<ggml_type>(1));
  EXPECT_EQ(p.type_v, static_cast<ggml_type>(8));
  EXPECT_EQ(p.flash_attn_type, LLAMA_FLASH_ATTN_TYPE_DISABLED);
}

TEST_F(ContextTuneTest, FlashAttentionSettings) {
  struct Case {
    const char* env;
    llama_flash_attn_type want;
  } cases[] = {
      {"0", LLAMA_FLASH_ATTN_TYPE_DISABLED},
      {"1", LLAMA_FLASH_ATTN_TYPE_ENABLED},
      {"2", LLAMA_FLASH_ATTN_TYPE_DISABLED},
      {"-1", LLAMA_FLASH_ATTN_TYPE_AUTO},   // not written: library default stays
      {"abc", LLAMA_FLASH_ATTN_TYPE_AUTO},
  };
  // Only "1" enables flash attention, and any other integer disables it. "-1" and non-numbers
  // leave the library's AUTO in place.
  for (const auto& c : cases) {
    env::Set("ZELTO_FLASH_ATTN", c.env);
    auto p = Base();
    applyContextTune(&p, resolveContextTune({}));
    EXPECT_EQ(p.flash_attn_type, c.want) << c.env;
  }
}

TEST_F(ContextTuneTest, InvalidMicroBatchKeepsTheProfile) {
  // A micro-batch that is not a positive integer, or is empty, is ignored, so the profile's 128
  // stays.
  for (const char* bad : {"0", "-3", "x", ""}) {
    env::Set("ZELTO_N_UBATCH", bad);
    ProfileTune profile;
    profile.nUbatch = 128;
    EXPECT_EQ(resolveContextTune(profile).nUbatch, 128u) << bad;
  }
}

TEST(LoadPlan, VramClaim) {
  // The claim is 55% of the file size, truncated (1000 and 1001 both give 550), plus 393216 bytes
  // per context token. A context of 0 is counted as 8192.
  EXPECT_EQ(vramClaimBytes(1000, 0), 550 + 8192LL * 393216);
  EXPECT_EQ(vramClaimBytes(1001, 4096), 550 + 4096LL * 393216);
  EXPECT_EQ(vramClaimBytes(4LL << 30, 16384),
            static_cast<int64_t>((4LL << 30) * 0.55) + 16384LL * 393216);
}

}  // namespace
}  // namespace zelto::engine
