// The PC's graphics cards as NVIDIA's nvidia-smi reports them, and the video-memory
// ceiling and slider maximum derived from them. Other makers' cards, a missing driver
// or a failing tool simply mean no cards; the figures then fall back to defaults.
//
// The query runs a process and takes a noticeable fraction of a second, so results are
// cached for one second; concurrent callers wait for one query instead of starting
// several. Callers get copies of the rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zelto::gpumem {

struct GPUCard {
  int Index = 0;
  std::string Name;
  int64_t TotalMB = 0;
  int64_t UsedMB = 0;
  int64_t FreeMB = 0;  // total - used, at least 0
  int UtilPct = 0;
  int TempC = 0;
  // Facts of the last model load, joined in by the engine.
  double ModelBufferMiB = 0;
  std::string ModelBufferDev;
  std::string OffloadSummary;  // first card only

  bool operator==(const GPUCard&) const = default;
};

void to_json(nlohmann::json& j, const GPUCard& c);
void to_json(nlohmann::ordered_json& j, const GPUCard& c);

// Default ceiling where no better figure exists: 12083 MiB.
inline constexpr int64_t kDefaultVRAMCeilingMiB = 12083;
inline constexpr int64_t kDefaultVRAMCeilingBytes = kDefaultVRAMCeilingMiB << 20;

// Rows of `nvidia-smi --query-gpu=index,name,memory.used,memory.total,utilization.gpu,
// temperature.gpu --format=csv,noheader,nounits`. Lines that are not CSV records of at
// least six fields are skipped; numbers that do not parse (such as "[N/A]") are 0.
// "no gpu rows" when nothing is left.
Result<std::vector<GPUCard>> parseNvidiaSMICSV(std::string_view output);

// Runs nvidia-smi (found on PATH) with the query above; killed after `timeout`.
Result<std::vector<GPUCard>> queryNvidiaSMI(std::chrono::milliseconds timeout = std::chrono::seconds(4));

// A query result kept for one second. The query and clock are injectable for tests.
class GPUScanCache {
 public:
  using Query = std::function<Result<std::vector<GPUCard>>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit GPUScanCache(Query query, Clock now = std::chrono::steady_clock::now);
  // The cached rows, querying first when the last query is more than a second old.
  // No rows when the query failed.
  std::vector<GPUCard> Scan();

 private:
  std::mutex mu_;  // held while the query runs
  Query query_;
  Clock now_;
  bool queried_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::vector<GPUCard> rows_;
  bool failed_ = false;
};

// The process-wide cached scan.
std::vector<GPUCard> ScanGPUs();

// The ceiling for an environment value of ZELTO_VRAM_CEILING_MB and a card list: the
// value in MiB when set and positive; the default when set but unusable; otherwise the
// cards' total memory less 512 MiB per card (at least 0), or the default without cards.
int64_t vramCeilingBytesFor(std::string_view envValue, const std::vector<GPUCard>& cards);
// Sum of total_mb over the cards, or 12083 without cards.
int64_t vramSliderMaxMiBFor(const std::vector<GPUCard>& cards);

// Both from ZELTO_VRAM_CEILING_MB (read now) and ScanGPUs.
int64_t SplitVRAMBudgetBytes();
int64_t VRAMSliderMaxMiB();

}  // namespace zelto::gpumem
