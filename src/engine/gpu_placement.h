// Joins the graphics cards with the placement facts of the last model load: which card
// holds how many MiB of the model, and the layer placement sentence. The library names
// its buffers after its own device numbers (Vulkan0, Vulkan1), so a buffer is matched
// to a card through the library's device name and a loose comparison of card names.
//
// Thread-safety: reentrant; reads the process-wide scan cache and placement record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/load_log.h"
#include "gpumem/gpu_cards.h"

namespace zelto::engine {

// The cards of ScanGPUs; with `withLoadFacts` (only while a model is loaded) each card
// carries its model buffer and the first card the placement summary.
std::vector<gpumem::GPUCard> GPUsWithLoadFacts(bool withLoadFacts);

// The same join over given cards and placement.
std::vector<gpumem::GPUCard> joinLoadFacts(std::vector<gpumem::GPUCard> cards, const LoadPlacement& placement);

// Position in `cards` of the card that holds the library buffer `name`, or -1.
int matchVulkanBufferToCard(std::string_view name, const std::vector<VulkanDevice>& devices,
                            const std::vector<gpumem::GPUCard>& cards);

// "NVIDIA GeForce RTX 4090 (driver 551)" gives "rtx 4090".
std::string normalizeGPUName(std::string_view name);
// Either contains the other, or both have at least two words and the first two agree.
bool gpuNamesOverlap(std::string_view a, std::string_view b);

}  // namespace zelto::engine
