// Background model loads through the router's load coordinator: the model-load
// endpoint and start-up use these, and return while the load runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/router.h"
#include "util/error.h"

namespace zelto::server {

// Starts the hot swap to `path` in the background (see loadCoordinator::startLoad for
// the refusals). On success the choice is remembered: ZELTO_MODEL_PATH, the persisted
// model settings, and a speed test follows. Failures are logged and kept for the
// engine status.
Status startBackgroundLoad(router& r, const std::string& path, uint32_t ctxSize,
                           std::optional<int> gpuLayers, const std::string& label);

// Start-up: loads the router's default model in the background, unless there is no
// provider or model, or ZELTO_DEFER_MODEL_LOAD is on. `persistedModelPath`,
// `persistedCtx` and `persistedGpuLayers` are the persisted model choice.
void startDefaultModelLoad(router& r, const std::string& persistedModelPath, uint32_t persistedCtx,
                           int persistedGpuLayers);

}  // namespace zelto::server
