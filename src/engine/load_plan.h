// Pure planning rules of model loading: which context lengths to try, how many
// layers each step of the GPU ladder puts on the card, how a context record is
// tuned, and how much video memory a load books.
#pragma once

#include <llama.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zelto::engine {

// The requested length first (0 counts as 8192), then each standard length
// (32768, 16384, 8192, 4096) not above it, largest first, then the rest; no repeats.
std::vector<uint32_t> contextSizesToTry(uint32_t requested);

// Layer counts of the ladder for a model of `blockCount` blocks: 3/4, 1/2 and 1/4
// of the blocks (truncated), each below the block count; fractions giving less
// than one layer are skipped.
std::vector<int> gpuLayerLadder(int blockCount);

// Tuning applied to a context record before the context is created.
struct ContextTuneValues {
  uint32_t nUbatch = 0;  // 0 = leave
  int kvTypeK = -1;      // < 0 = leave
  int kvTypeV = -1;
  int flashAttn = -1;    // setting: 0 off, 1 on, 2 off; < 0 = leave
};
void applyContextTune(llama_context_params* params, const ContextTuneValues& tune);

// Merges the model's profile with the environment: ZELTO_N_UBATCH wins over the
// profile's micro-batch; the profile's cache types and flash-attention setting win
// over ZELTO_KV_TYPE_K, ZELTO_KV_TYPE_V and ZELTO_FLASH_ATTN.
struct ProfileTune {
  uint32_t nUbatch = 0;
  std::optional<int> kvTypeK, kvTypeV, flashAttn;
};
ContextTuneValues resolveContextTune(const ProfileTune& profile);

// Bytes booked in the video-memory budget for a loaded model.
int64_t vramClaimBytes(int64_t fileSize, uint32_t ctxSize);

}  // namespace zelto::engine
