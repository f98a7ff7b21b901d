/*
 * Turns the INFERENCE_BACKEND environment variable into a mode, rejects modes whose required
 * settings are missing, creates the provider from the environment and logs one line saying what
 * the server will run. startInferenceEngine fixes the order. The deferred-load default comes
 * first, because validateInferenceConfig and logInferenceStartup both read ZELTO_DEFER_MODEL_LOAD.
 * Validation, engine::InitFromEnv and logging follow, and an error from logging is returned as the
 * start-up failure. All shared state is environment variables read through EnvTrimmed, so a
 * variable set earlier in start-up changes the later checks.
 */
#include "app/inference_start.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "bridge/log_shim.h"
#include "engine/env.h"
#include "engine/init_from_env.h"
#include "util/env.h"
#include "util/install_root.h"

namespace zelto::app {

namespace {

using engine::EnvTrimmed;

// Trimmed "1", or "true" or "yes" in any case, counts as on; anything else, including empty or
// "0", is off.
bool IsOn(const char* name) {
  std::string v = EnvTrimmed(name);
  return v == "1" || strcasecmp(v.c_str(), "true") == 0 || strcasecmp(v.c_str(), "yes") == 0;
}

// Only these two modes run the in-process GGUF engine; every other accepted mode sends requests
// elsewhere.
bool IsLocal(const std::string& mode) { return mode == "vulkan" || mode == "cpu"; }

}  // namespace

std::string normalizedInferenceBackend() {
  std::string mode = EnvTrimmed("INFERENCE_BACKEND");
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An unset or blank variable therefore selects the local Vulkan engine.
  return mode.empty() ? "vulkan" : mode;
}

Status validateInferenceConfig(const std::string& mode) {
  if (IsLocal(mode)) {
    // A local mode passes with either a model path or deferred loading. For example, an empty
    // environment passes: mode becomes "vulkan" and applyDeferredLoadDefault has already set the
    // defer switch to "1".
    if (!EnvTrimmed("ZELTO_MODEL_PATH").empty() || IsOn("ZELTO_DEFER_MODEL_LOAD")) return Status();
    return Error(fmt::format(
        "zelto: INFERENCE_BACKEND={} but no .gguf was found and defer load is off.\n"
        "    Put a model in ./models/ or set ZELTO_MODEL_PATH.\n"
        "    Or set INFERENCE_BACKEND=ollama if Ollama is running.\n"
        "    Set ZELTO_AUTO=0 to require explicit .env.",
        mode));
  }
  if (mode == "ollama") return Status();
  if (mode == "openrouter") {
    if (!EnvTrimmed("OPENROUTER_API_KEY").empty()) return Status();
    return Error(
        "zelto: INFERENCE_BACKEND=openrouter but OPENROUTER_API_KEY is empty.\n"
        "    Add a key to .env, run with Ollama, or drop a .gguf in ./models/ (Zelto "
        "auto-detects when ZELTO_AUTO=1).\n"
        "    See README \"Quick start\".");
  }
  // These modes need no local model and no key, so they pass without further checks.
  static const char* kApiOnly[] = {"cloud", "remote", "anthropic", "off", "none"};
  for (const char* m : kApiOnly) {
    if (mode == m) return Status();
  }
  return Error(fmt::format(
      "zelto: unknown INFERENCE_BACKEND={} — use vulkan, cpu, ollama, or openrouter",
      bridge::Quote(mode)));
}

Status logInferenceStartup(const std::string& mode, const engine::Provider* provider,
                           const Status& initError) {
  if (std::string root = InstallRoot(); !root.empty()) {
    bridge::Logf("zelto: install root {}", root);
  }
  const bool deferred = IsOn("ZELTO_DEFER_MODEL_LOAD");
  // An init failure in ollama mode is logged and swallowed, because that mode does not use the
  // local engine; the same failure in a local or any other mode is fatal.
  if (!initError.ok()) {
    const std::string& why = initError.error().message();
    if (mode == "ollama") {
      bridge::Logf("zelto: Ollama mode (INFERENCE_BACKEND=ollama) — local GGUF engine not used; "
                   "ensure Ollama is running");
      return Status();
    }
    if (IsLocal(mode)) {
      return Error(fmt::format(
          "zelto: local engine ({}) failed: {}\n"
          "    Check ZELTO_MODEL_PATH, libllama.so next to zelto, and VRAM/GPU layers.\n"
          "    Or set INFERENCE_BACKEND=ollama on purpose to use Ollama instead.",
          mode, why));
    }
    return Error(fmt::format("zelto: inference backend {} failed: {}", bridge::Quote(mode), why));
  }
  if (provider != nullptr) {
    const std::string name = provider->Backend();
    // Branches are tried in order, so a deferred local start is reported as deferred even when
    // ZELTO_MODEL_PATH is also set.
    if (deferred && IsLocal(mode)) {
      bridge::Logf("zelto: local engine ready [{}] — GGUF load deferred (ZELTO_DEFER_MODEL_LOAD); "
                   "use Models → Load Model",
                   name);
    } else if (mode == "openrouter") {
      bridge::Logf("zelto: cloud inference ready [{}] — no local GGUF loaded (OpenRouter handles "
                   "models)",
                   name);
    } else if (!EnvTrimmed("ZELTO_MODEL_PATH").empty() && !deferred) {
      bridge::Logf("zelto: local engine ready [{}] — loading model from ZELTO_MODEL_PATH in "
                   "background",
                   name);
    } else {
      bridge::Logf("zelto: local engine ready [{}] — model loaded from ZELTO_MODEL_PATH", name);
    }
    return Status();
  }
  // With no provider and no init error, ollama and API-only modes succeed; a local mode succeeds
  // only when loading is deferred and otherwise fails start-up.
  if (mode == "ollama") {
    bridge::Logf("zelto: Ollama mode — route chat/API to Ollama; no local GGUF in Zelto");
    return Status();
  }
  if (!IsLocal(mode)) {
    bridge::Logf("zelto: inference mode {} — no local GGUF provider (API routing only)",
                 bridge::Quote(mode));
    return Status();
  }
  if (deferred) {
    bridge::Logf("zelto: local engine [{}] — ready to load a model (UI → Models or POST "
                 "/models/load)",
                 mode);
    return Status();
  }
  return Error(fmt::format(
      "zelto: INFERENCE_BACKEND={} but no engine started — add a .gguf under models/ or set "
      "ZELTO_MODEL_PATH",
      mode));
}

void applyDeferredLoadDefault() {
  // IsSet, not IsOn: any value the user gave, even "0", is left alone.
  if (!EnvTrimmed("ZELTO_MODEL_PATH").empty() || env::IsSet("ZELTO_DEFER_MODEL_LOAD")) return;
  if (!EnvTrimmed("OPENROUTER_API_KEY").empty()) return;
  env::Set("ZELTO_DEFER_MODEL_LOAD", "1");
}

Result<std::shared_ptr<engine::Provider>> startInferenceEngine() {
  // Discovery defaults (auto-selected model and backend, with their summary line)
  // and the runtime-library check for a configured ZELTO_LIB_PATH are not part of
  // this server yet. Of them, only the deferred-load default applies: with nothing to
  // load the server starts without a model instead of refusing to start.
  applyDeferredLoadDefault();
  const std::string mode = normalizedInferenceBackend();
  if (Status ok = validateInferenceConfig(mode); !ok) return ok.error();
  auto provider = engine::InitFromEnv();
  std::shared_ptr<engine::Provider> p = provider ? *provider : nullptr;
  // A failed Result becomes a non-ok Status, so logInferenceStartup can tell a failed creation
  // apart from a mode with no provider.
  Status initError = provider ? Status() : Status(provider.error());
  if (Status ok = logInferenceStartup(mode, p.get(), initError); !ok) return ok.error();
  return p;
}

}  // namespace zelto::app
