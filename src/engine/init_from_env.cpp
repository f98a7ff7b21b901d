/*
 * Reads the engine's environment settings and builds the inference provider they name.
 * INFERENCE_BACKEND picks the mode after lowercasing. Any value other than ollama, openrouter or
 * cpu, including an empty one, gets the Vulkan backend with the library path, GPU layer count and
 * token limit read here. DefaultRepeatPenalty reads the repeat-penalty settings the same way and
 * keeps its defaults for values that do not parse.
 */
#include "engine/init_from_env.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "bridge/log_shim.h"
#include "engine/cpu_backend.h"
#include "engine/env.h"
#include "engine/monitor_hooks.h"
#include "engine/vulkan_backend.h"

namespace zelto::engine {

Result<std::shared_ptr<Provider>> InitFromEnv() {
  std::string backend = EnvTrimmed("INFERENCE_BACKEND");
  std::transform(backend.begin(), backend.end(), backend.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string libPath = EnvTrimmed("ZELTO_LIB_PATH");
  const std::string gpuText = EnvTrimmed("ZELTO_GPU_LAYERS");
  const std::string maxText = EnvTrimmed("ZELTO_MAX_TOKENS");

  // The VRAM budget is reset before the mode is known, so this happens in every mode, ollama
  // included.
  hooks::ResetVRAMBudget();

  // -1 stays when ZELTO_GPU_LAYERS is absent, does not parse or falls outside the int range;
  // below, ZELTO_MAX_TOKENS under 1 leaves 0.
  int gpuLayers = -1;
  if (auto v = ParseInt(gpuText); v && *v >= INT32_MIN && *v <= INT32_MAX) {
    gpuLayers = static_cast<int>(*v);
  }
  int maxTokens = 0;
  if (auto v = ParseInt(maxText); v && *v >= 1 && *v <= INT32_MAX) {
    maxTokens = static_cast<int>(*v);
  }

  auto wrap = [&backend](const Error& e) {
    return Error::Wrap("zelto/engine: init " + backend + " backend", e);
  };
  if (backend == "ollama") return std::shared_ptr<Provider>();
  if (backend == "openrouter") {
    // The streaming OpenRouter provider is not part of this engine; requests in
    // this mode are answered by the cloud routing instead.
    bridge::Logf("zelto/engine: no OpenRouter provider in this build — cloud routing answers");
    return std::shared_ptr<Provider>();
  }
  if (backend == "cpu") {
    auto p = CPUBackend::Create(libPath);
    if (!p) return wrap(p.error());
    return std::shared_ptr<Provider>(std::move(*p));
  }
  auto p = VulkanBackend::Create(libPath, gpuLayers, maxTokens);
  if (!p) return wrap(p.error());
  // A layer count given in the environment is the user's choice, even one that
  // did not parse: no automatic reduction.
  if (!gpuText.empty()) (*p)->SetLoadParamsFixed(0, gpuLayers);
  return std::shared_ptr<Provider>(std::move(*p));
}

RepeatPenaltyDefaults DefaultRepeatPenalty() {
  RepeatPenaltyDefaults d{1.1, 64};
  std::string penalty = EnvTrimmed("ZELTO_REPEAT_PENALTY");
  if (!penalty.empty()) {
    char* end = nullptr;
    double v = std::strtod(penalty.c_str(), &end);
    // The whole text must be a number above 0: "1.2x" or "0" keep 1.1.
    if (end == penalty.c_str() + penalty.size() && v > 0) d.penalty = v;
  }
  // A last-N of 0 is accepted; negative or unparsed values keep 64.
  if (auto n = ParseInt(EnvTrimmed("ZELTO_REPEAT_LAST_N")); n && *n >= 0 && *n <= INT32_MAX) {
    d.lastN = static_cast<int>(*n);
  }
  return d;
}

}  // namespace zelto::engine
