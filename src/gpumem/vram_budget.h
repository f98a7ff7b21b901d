// The video-memory budget: named claims under a ceiling, so the engine can warn when a
// model will not fit. One process-wide budget exists; the loader claims its estimate
// under "vulkan-primary" after a load and releases it on unload.
//
// Thread-safety: every operation of VRAMBudget holds its mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "gpumem/gpu_cards.h"
#include "util/error.h"

namespace zelto::gpumem {

class VRAMBudget {
 public:
  // NewVRAMBudget: `ceiling` bytes, or the default ceiling when below 1; no claims.
  explicit VRAMBudget(int64_t ceiling);
  VRAMBudget(const VRAMBudget&) = delete;
  VRAMBudget& operator=(const VRAMBudget&) = delete;

  // Replaces the ceiling and forgets every claim (the budget created anew).
  void Reset(int64_t ceiling);
  // A positive ceiling replaces the current one; claims stay.
  void SetCeiling(int64_t bytes);
  // Records `bytes` for `owner` (replacing its previous claim) when it fits under the
  // ceiling with every current claim counted, the owner's own included.
  Status Claim(const std::string& owner, int64_t bytes);
  void Release(const std::string& owner);
  int64_t Available() const;  // ceiling - claimed; negative when lowered below claims
  int64_t Used() const;
  int64_t Ceiling() const;

 private:
  int64_t usedLocked() const;

  mutable std::mutex mu_;
  int64_t ceiling_;
  std::map<std::string, int64_t> used_;
};

// SplitVRAMBudgetBytes().
int64_t VRAMCeilingBytesFromEnv();

// The process-wide budget, created at first use from VRAMCeilingBytesFromEnv().
VRAMBudget& ProcessVRAMBudget();
// Creates the process-wide budget anew from the environment (engine start-up).
void ResetProcessVRAMBudget();

// "1.00 GB" from 2^30 bytes up, "1.0 MB" from 2^20, else "N B".
std::string fmtVRAM(int64_t bytes);

// Weights at 55% of the file size plus 384 KiB of cache per context token (8192 tokens
// when ctx is 0).
int64_t EstimateModelVRAM(int64_t fileSize, uint32_t ctx);

}  // namespace zelto::gpumem
