/*
 * Implements the planning rules of load_plan.h. Each function works only on its arguments, except
 * resolveContextTune, which also reads the environment.
 */
#include "engine/load_plan.h"

#include <algorithm>

#include "engine/env.h"

namespace zelto::engine {

// For example, a request of 10000 gives 10000, 8192 and 4096, then 32768 and 16384; the second
// loop's 8192 and 4096 are dropped as repeats.
std::vector<uint32_t> contextSizesToTry(uint32_t requested) {
  static constexpr uint32_t kStandard[] = {32768, 16384, 8192, 4096};
  const uint32_t r = requested == 0 ? 8192 : requested;
  std::vector<uint32_t> order{r};
  auto add = [&order](uint32_t n) {
    if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
  };
  for (uint32_t n : kStandard) {
    if (n <= r) add(n);
  }
  for (uint32_t n : kStandard) add(n);
  return order;
}

// For 32 blocks this gives 24, 16 and 8. For 2 blocks it gives 1 and 1, since 1.5 and 1.0 both
// truncate to 1; repeated counts are kept.
std::vector<int> gpuLayerLadder(int blockCount) {
  std::vector<int> steps;
  for (double fraction : {0.75, 0.5, 0.25}) {
    int n = static_cast<int>(fraction * blockCount);
    if (n < 1) continue;
    steps.push_back(std::min(n, blockCount - 1));
  }
  return steps;
}

void applyContextTune(llama_context_params* p, const ContextTuneValues& tune) {
  if (tune.nUbatch > 0) p->n_ubatch = tune.nUbatch;
  if (tune.kvTypeK >= 0) p->type_k = static_cast<ggml_type>(tune.kvTypeK);
  if (tune.kvTypeV >= 0) p->type_v = static_cast<ggml_type>(tune.kvTypeV);
  if (tune.flashAttn >= 0) {
    // Settings 0 and 2 both mean off; this library's enum spells off as 0 and on as 1.
    int mode = tune.flashAttn;
    if (mode == 2) mode = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    p->flash_attn_type = static_cast<llama_flash_attn_type>(mode);
  }
}

ContextTuneValues resolveContextTune(const ProfileTune& profile) {
  ContextTuneValues t;
  t.nUbatch = profile.nUbatch;
  // An unset, unparsable, zero, negative or too-large value leaves the profile's micro-batch in
  // place.
  if (auto env = ParseInt(EnvTrimmed("ZELTO_N_UBATCH")); env && *env > 0 && *env <= UINT32_MAX) {
    t.nUbatch = static_cast<uint32_t>(*env);
  }
  t.kvTypeK = profile.kvTypeK ? *profile.kvTypeK : envInt32("ZELTO_KV_TYPE_K", -1);
  t.kvTypeV = profile.kvTypeV ? *profile.kvTypeV : envInt32("ZELTO_KV_TYPE_V", -1);
  t.flashAttn = profile.flashAttn ? *profile.flashAttn : envInt32("ZELTO_FLASH_ATTN", -1);
  return t;
}

// For example, a 4 GiB file with the default 8192 context books 0.55 × 4 GiB plus 8192 × 393216
// bytes (exactly 3 GiB), about 5.2 GiB.
int64_t vramClaimBytes(int64_t fileSize, uint32_t ctxSize) {
  const int64_t ctx = ctxSize == 0 ? 8192 : ctxSize;
  return static_cast<int64_t>(static_cast<double>(fileSize) * 0.55) + ctx * 393216;
}

}  // namespace zelto::engine
