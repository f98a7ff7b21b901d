// What the engine is: backend, loaded model and its placement, video memory of the
// cards and of the budget, the memory slider's limits and a running load's progress.
// The interface polls it through "/engine/status".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/load_progress.h"
#include "gpumem/gpu_cards.h"

namespace zelto::engine {
class Provider;
}

namespace zelto::server {

struct EngineStatus {
  std::string Backend;
  bool ModelLoaded = false;
  std::string ModelPath;  // display form
  engine::LoadingStatus Loading;
  uint32_t CtxSize = 0;
  int GpuLayers = 0;
  int BlockCount = 0;
  std::string GpuLayerParts;
  int64_t VRAMUsedMB = 0;
  int64_t VRAMFreeMB = 0;
  int64_t VRAMCeilMB = 0;
  int GPUCount = 0;
  std::vector<gpumem::GPUCard> GPUs;
  int64_t SliderMaxMB = 0;
  int64_t FitVRAMBytes = 0;
};

void to_json(nlohmann::ordered_json& j, const EngineStatus& s);

// "20 of 32" when part of the blocks sit on the card, "processor only" for none,
// "" when all are there or the count is unknown.
std::string gpuLayerParts(int gpuLayers, int blockCount);

// The status with `provider` (may be null). Thread-safe.
EngineStatus GetEngineStatus(engine::Provider* provider);

}  // namespace zelto::server
