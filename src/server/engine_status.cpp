/*
 * Builds the engine status reply. GetEngineStatus collects card memory, budget figures and, when
 * the provider reports them, the active model's facts into an EngineStatus, and to_json turns that
 * into an ordered object. gpuLayerParts produces the short placement text shown with the model.
 * GetEngineStatus also writes the current split budget into the process budget as a side effect.
 */
#include "server/engine_status.h"

#include <fmt/format.h>

#include "engine/gpu_placement.h"
#include "engine/provider.h"
#include "gpumem/vram_budget.h"

namespace zelto::server {

void to_json(nlohmann::ordered_json& j, const EngineStatus& s) {
  j = nlohmann::ordered_json::object();
  j["backend"] = s.Backend;
  j["model_loaded"] = s.ModelLoaded;
  j["model_path"] = s.ModelPath;
  j["loading"] = s.Loading;
  // Context size, layers, block count, placement text and the card list are left out when zero or
  // empty; the other keys are always written.
  if (s.CtxSize != 0) j["ctx_size"] = s.CtxSize;
  if (s.GpuLayers != 0) j["gpu_layers"] = s.GpuLayers;
  if (s.BlockCount != 0) j["block_count"] = s.BlockCount;
  if (!s.GpuLayerParts.empty()) j["gpu_layer_parts"] = s.GpuLayerParts;
  j["vram_used_mb"] = s.VRAMUsedMB;
  j["vram_free_mb"] = s.VRAMFreeMB;
  j["vram_ceil_mb"] = s.VRAMCeilMB;
  j["gpu_count"] = s.GPUCount;
  if (!s.GPUs.empty()) j["gpus"] = s.GPUs;
  j["vram_slider_max_mb"] = s.SliderMaxMB;
  j["fit_vram_bytes"] = s.FitVRAMBytes;
}

std::string gpuLayerParts(int gpuLayers, int blockCount) {
  if (blockCount <= 0) return "";
  if (gpuLayers == 0) return "processor only";
  // For 20 layers of 32 blocks this gives "20 of 32"; a count at or above the block count, or a
  // negative one, gives "".
  if (gpuLayers > 0 && gpuLayers < blockCount) return fmt::format("{} of {}", gpuLayers, blockCount);
  return "";
}

EngineStatus GetEngineStatus(engine::Provider* provider) {
  EngineStatus s;
  const int64_t ceiling = gpumem::SplitVRAMBudgetBytes();
  gpumem::VRAMBudget& budget = gpumem::ProcessVRAMBudget();
  budget.SetCeiling(ceiling);

  std::vector<gpumem::GPUCard> cards = gpumem::ScanGPUs();
  for (const auto& card : cards) {
    s.VRAMFreeMB += card.FreeMB;
    s.VRAMUsedMB += card.UsedMB;
  }
  s.GPUCount = static_cast<int>(cards.size());
  s.GPUs = cards;
  s.SliderMaxMB = gpumem::VRAMSliderMaxMiB();
  // Shifting by 20 turns bytes into MiB, so a 6442450944-byte ceiling reads 6144.
  s.VRAMCeilMB = ceiling >> 20;
  s.FitVRAMBytes = ceiling;
  // With no cards found, the used and free figures come from the process budget instead of the
  // cards.
  if (cards.empty()) {
    s.VRAMUsedMB = budget.Used() / (int64_t{1} << 20);
    s.VRAMFreeMB = budget.Available() / (int64_t{1} << 20);
  }

  if (provider) {
    s.Backend = provider->Backend();
    if (auto* facts = dynamic_cast<engine::ActiveModelProvider*>(provider)) {
      s.ModelLoaded = facts->ActiveModelLoaded();
      std::string path = facts->ActiveModelPath();
      if (!path.empty()) s.ModelPath = engine::DisplayModelPath(path);
      s.CtxSize = facts->ActiveCtxSize();
      s.GpuLayers = facts->ActiveGPULayers();
      s.BlockCount = facts->ActiveBlockCount();
      s.GpuLayerParts = gpuLayerParts(s.GpuLayers, s.BlockCount);
      // While a model is loaded, the card list is replaced by one carrying load facts, and
      // GPUCount keeps the count from the scan.
      if (s.ModelLoaded) s.GPUs = engine::GPUsWithLoadFacts(true);
    }
  }
  // Falls back to the list's size only when the scan found no cards.
  if (s.GPUCount == 0) s.GPUCount = static_cast<int>(s.GPUs.size());
  s.Loading = engine::LoadingSnapshot();
  return s;
}

}  // namespace zelto::server
