/*
 * Keeps named video-memory claims under one ceiling behind a mutex. Each public method locks it,
 * and the private sum helper relies on the lock already being held. The process-wide budget is a
 * function-local static built on first use from the environment and the card scan. Resetting
 * rebuilds its state in place, so references handed out earlier stay valid.
 */
#include "gpumem/vram_budget.h"

#include <fmt/format.h>

namespace zelto::gpumem {

// A zero or negative ceiling falls back to 12083 MiB, so a budget never starts with nothing to
// give.
VRAMBudget::VRAMBudget(int64_t ceiling) : ceiling_(ceiling < 1 ? kDefaultVRAMCeilingBytes : ceiling) {}

void VRAMBudget::Reset(int64_t ceiling) {
  std::lock_guard lock(mu_);
  ceiling_ = ceiling < 1 ? kDefaultVRAMCeilingBytes : ceiling;
  used_.clear();
}

void VRAMBudget::SetCeiling(int64_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > 0) ceiling_ = bytes;
}

// The caller must hold mu_. Claim, Used and Available call this under their own lock, and locking
// again here would deadlock the non-recursive mutex.
int64_t VRAMBudget::usedLocked() const {
  int64_t sum = 0;
  for (const auto& [owner, n] : used_) sum += n;
  return sum;
}

Status VRAMBudget::Claim(const std::string& owner, int64_t bytes) {
  std::lock_guard lock(mu_);
  // The owner's current claim is still in the sum. Under a 10 GiB ceiling with an old 4 GiB claim,
  // re-claiming 7 GiB sees 6 GiB available and fails, though 7 GiB alone would fit.
  const int64_t available = ceiling_ - usedLocked();
  if (available < bytes) {
    return Error(fmt::format("zelto/vram: {} needs {} but only {} available (ceiling {})", owner, fmtVRAM(bytes),
                             fmtVRAM(available), fmtVRAM(ceiling_)));
  }
  used_[owner] = bytes;
  return Status::Ok();
}

void VRAMBudget::Release(const std::string& owner) {
  std::lock_guard lock(mu_);
  used_.erase(owner);
}

int64_t VRAMBudget::Used() const {
  std::lock_guard lock(mu_);
  return usedLocked();
}

int64_t VRAMBudget::Available() const {
  std::lock_guard lock(mu_);
  return ceiling_ - usedLocked();
}

int64_t VRAMBudget::Ceiling() const {
  std::lock_guard lock(mu_);
  return ceiling_;
}

int64_t VRAMCeilingBytesFromEnv() { return SplitVRAMBudgetBytes(); }

VRAMBudget& ProcessVRAMBudget() {
  // Built once, thread-safely, on the first call; the environment read and GPU scan happen then.
  static VRAMBudget budget(VRAMCeilingBytesFromEnv());
  return budget;
}

void ResetProcessVRAMBudget() { ProcessVRAMBudget().Reset(VRAMCeilingBytesFromEnv()); }

std::string fmtVRAM(int64_t n) {
  constexpr int64_t kGiB = int64_t{1} << 30, kMiB = int64_t{1} << 20;
  // 3221225472 prints "3.00 GB", 1572864 prints "1.5 MB" and 1000 prints "1000 B". Negative
  // values, which Available can return, take the byte case.
  if (n >= kGiB) return fmt::format("{:.2f} GB", static_cast<double>(n) / kGiB);
  if (n < kMiB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / kMiB);
}

int64_t EstimateModelVRAM(int64_t fileSize, uint32_t ctx) {
  // A 4000000000-byte file at ctx 0 gives 2200000000 of weights plus 8192 × 393216 = 3221225472 of
  // cache, 5421225472 in all.
  const int64_t weights = static_cast<int64_t>(static_cast<double>(fileSize) * 0.55);
  return weights + static_cast<int64_t>(ctx == 0 ? 8192 : ctx) * 393216;
}

}  // namespace zelto::gpumem
