/*
 * Runs a model hot swap through the router's load coordinator, which calls back with the resolved
 * path. On success the callback records the choice in the environment and in the persisted
 * settings, then schedules a speed test. On failure it logs the error and returns the status to
 * the coordinator. startDefaultModelLoad feeds the persisted start-up choice into the same path.
 */
#include "server/background_load.h"

#include <chrono>
#include <ctime>

#include "config/model_settings.h"
#include "engine/provider.h"
#include "server/hot_swap.h"
#include "server/speed_test.h"
#include "util/env.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zelto::server {
namespace {

// UTC wall-clock time to the second with a "Z" suffix, used to stamp the saved settings.
std::string NowRFC3339UTC() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace

Status startBackgroundLoad(router& r, const std::string& path, uint32_t ctxSize,
                           std::optional<int> gpuLayers, const std::string& label) {
  // The callback captures path, label and sizes by value because it runs after this call returns;
  // only the router is held by reference, so the router must outlive the load.
  return r.loadCoord.startLoad(path, [&r, path, ctxSize, gpuLayers, label](const std::string& resolved) {
    SwapOutcome swap = hotSwapLocalModel(r, path, {ctxSize, gpuLayers, label});
    if (!swap.status.ok()) {
      const Error& err = swap.status.error();
      // A cancelled load is logged without its error text.
      if (err.Is(engine::ErrModelLoadCancelled)) {
        Logf("zelto: model load cancelled for {}", Quote(engine::DisplayModelPath(resolved)));
      } else {
        Logf("zelto: model load failed for {}: {}", Quote(engine::DisplayModelPath(resolved)), err.message());
      }
      return swap.status;
    }
    env::Set("ZELTO_MODEL_PATH", swap.display);
    (void)config::SaveModelSettings({swap.display, ctxSize, gpuLayers.value_or(-1), NowRFC3339UTC()});
    schedulePostLoadSpeed(r, resolved);
    return Status::Ok();
  });
}

void startDefaultModelLoad(router& r, const std::string& persistedModelPath, uint32_t persistedCtx,
                           int persistedGpuLayers) {
  std::string model = r.DefaultModel();
  if (!r.provider || model.empty() || env::IsOn("ZELTO_DEFER_MODEL_LOAD")) return;
  // When nothing is persisted, the GPU layers are set to -1 instead of the persisted count.
  std::optional<int> gpu = persistedModelPath.empty() ? -1 : persistedGpuLayers;
  Logf("zelto: background load of {}", Quote(engine::DisplayModelPath(model)));
  Status started = startBackgroundLoad(r, model, persistedCtx, gpu, "");
  if (!started.ok()) Logf("zelto: background load not started: {}", started.error().message());
}

}  // namespace zelto::server
