#include "server/hot_swap.h"

#include "config/model_settings.h"
#include "engine/provider.h"
#include "engine/vulkan_backend.h"
#include "util/env.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zelto::server {
namespace {

// A rehearsal switch for the out-of-memory path of the interface: only on the
// dedicated demo port, so it can never bite a normal instance.
bool SimulatedOutOfMemory() {
  return env::Get("ZELTO_PROOF_OOM") == "1" &&
         env::Get("ZELTO_LISTEN_ADDR").find(":8995") != std::string::npos;
}

// Chooses and hands over the context size and GPU layers of the coming load.
void ConfigureLoad(engine::Provider* provider, const std::string& resolved,
                   const modelSwapOptions& options) {
  auto* configurer = dynamic_cast<engine::LoadParamConfigurer*>(provider);
  if (!configurer) return;
  uint32_t ctx = options.CtxSize;
  int gpu = -1;
  std::optional<config::ModelProfile> profile = config::ProfileForPath(resolved);
  if (options.GpuLayers) {
    gpu = *options.GpuLayers;
  } else if (profile && (profile->BlockCount > 0 || profile->CtxSize > 0 || profile->GpuLayers != 0)) {
    gpu = profile->GpuLayers;
  }
  // A context size the caller asked for wins over the remembered one.
  if (ctx == 0 && profile) ctx = profile->CtxSize;
  if (ctx == 0) {
    if (auto* active = dynamic_cast<engine::GpuLayerReader*>(provider)) {
      if (gpu < 0) gpu = active->ActiveGPULayers();
      ctx = active->ActiveCtxSize();
    }
  }
  configurer->SetLoadParams(ctx, gpu);
  if (options.GpuLayers) {
    if (auto* local = dynamic_cast<engine::VulkanBackend*>(provider)) local->SetLoadParamsFixed(ctx, gpu);
  }
}

// Remembers how the file was loaded; the profile's other keys (speed, hand-set
// tuning) stay.
void SaveLoadedProfile(engine::Provider* provider, const std::string& resolved) {
  auto* facts = dynamic_cast<engine::ActiveModelProvider*>(provider);
  if (!facts) return;
  config::ModelProfile profile = config::ProfileForPath(resolved).value_or(config::ModelProfile{});
  profile.GpuLayers = facts->ActiveGPULayers();
  profile.CtxSize = facts->ActiveCtxSize();
  profile.BlockCount = facts->ActiveBlockCount();
  (void)config::SaveProfileForPath(resolved, profile);  // a failed save only loses the hint
}

}  // namespace

SwapOutcome hotSwapLocalModel(router& r, const std::string& path, const modelSwapOptions& options) {
  engine::Provider* provider = r.provider.get();
  if (!provider) return {"", Error("no local engine — restart with INFERENCE_BACKEND=vulkan")};
  std::string trimmed = Trim(path);
  if (trimmed.empty()) return {"", Error("model_path required")};
  Result<std::string> resolved = engine::ResolveModelPath(trimmed);
  if (!resolved) return {"", resolved.error()};
  std::string display = engine::DisplayModelPath(*resolved);

  if (SimulatedOutOfMemory()) return {display, Error("zelto/engine: GPU out of memory")};

  Result<bool> same = engine::SameModelFile(provider, *resolved);
  if (same.ok() && *same) {
    if (!options.Label.empty()) r.SetDefaultModel(options.Label);
    return {display, Status::Ok()};
  }

  ConfigureLoad(provider, *resolved, options);
  Logf("zelto: hot-swapping model to {}", Quote(display));
  Status loaded = provider->LoadModel(trimmed);
  if (!loaded.ok()) return {display, loaded};
  SaveLoadedProfile(provider, *resolved);
  r.SetDefaultModel(options.Label.empty() ? display : options.Label);
  Logf("zelto: model loaded — {}", Quote(display));
  return {display, Status::Ok()};
}

std::optional<zeltoFix> zeltoFixForLocalLoad(const Error& err) {
  std::string lower = ToLower(err.message());
  for (const char* sign : {"null", "vram", "out of memory", "too big"}) {
    if (lower.find(sign) != std::string::npos) {
      return zeltoFix{"Show smaller versions", "discover_smaller", err.message()};
    }
  }
  return std::nullopt;
}

void writeLocalModelLoadError(Response& res, const Error& err) {
  writeLocalModelLoadError(res, err, zeltoFixForLocalLoad(err));
}

}  // namespace zelto::server
