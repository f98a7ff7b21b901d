// Model loading and unloading of VulkanBackend: the context-length search, the
// GPU-layer ladder with the processor retry, the short-answer check of each
// candidate context, and the video-memory booking.
#include <sys/stat.h>

#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "bridge/log_shim.h"
#include "engine/env.h"
#include "engine/load_plan.h"
#include "engine/monitor_hooks.h"
#include "engine/vulkan_backend.h"

namespace zelto::engine {

namespace {

// Claims are keyed by owner, so the claim in tryLoadLocked and the release in unloadLocked must
// use this same string.
constexpr char kVRAMOwner[] = "vulkan-primary";

// Returns 0 when stat fails. A size of 0 makes tryLoadLocked skip the VRAM claim.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Formats the pointer as lowercase hex without a prefix, for log lines only.
std::string Hex(const void* p) { return fmt::format("{:x}", reinterpret_cast<uintptr_t>(p)); }

// Runs `fn` when the scope ends, on every way out.
template <class Fn>
class Finally {
 public:
  // Copying is deleted, and with it the implicit move, so fn runs exactly once, from this object's
  // destructor.
  explicit Finally(Fn fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  Fn fn_;
};

}  // namespace

// loadMu_ serialises loads and unloads. The old model is unloaded before the first attempt, which
// uses the configured layer count. A GPU out-of-memory error, unless the layer count is fixed,
// leads to the layer ladder and then a processor-only retry. Warm-up runs only after a load
// succeeds.
Status VulkanBackend::LoadModel(const std::string& path) {
  auto resolved = ResolveModelPath(path);
  if (!resolved) return resolved.error();
  const std::string& file = *resolved;

  std::lock_guard loadLock(loadMu_);
  // The flag is cleared only once loadMu_ is held, so a cancel that Unload raised for an earlier
  // load does not stop this one.
  hooks::ClearLoadCancel();
  hooks::BeginModelLoad();
  Finally endReport([] { hooks::EndModelLoad(); });

  std::vector<uint32_t> order;
  int blockCount = 0;
  int layers = 0;
  bool fixed = false;
  {
    std::unique_lock l(stateMu_);
    // The path is already resolved, so two spellings of the same file match. A match returns
    // without touching the VRAM claim or running warm-up.
    if (loaded_ && modelPath_ == file) {
      bridge::Logf("engine: model {} is already loaded, skipping load",
                   bridge::Quote(DisplayModelPath(file)));
      return Status();
    }
    unloadLocked();
    order = contextSizesToTry(nCtxSize_);
    auto blocks = hooks::BlockCount(file);
    // When the GGUF reader fails, the block count is 0, and the layer ladder below is skipped.
    blockCount = blocks ? *blocks : 0;
    layers = nGPULayers_;
    fixed = gpuLayersFixed_;
  }
  // The old model is gone from here on, whatever happens.
  const int64_t fileSize = FileSize(file);

  Status st = tryLoadLocked(file, layers, order, fileSize);
  if (!st) {
    const Error& err = st.error();
    if (err.Is(ErrModelLoadCancelled)) return st;
    // Only a GPU out-of-memory error leads to fallback attempts, and none happen when the layer
    // count was fixed.
    if (!err.Is(ErrGPUOutOfMemory) || fixed) return st;
    bool tryProcessor = true;
    // The ladder is tried only when the first attempt used GPU layers and the block count is
    // known. It stops at the first success or at any error other than out of memory.
    if (layers != 0 && blockCount >= 1) {
      for (int n : gpuLayerLadder(blockCount)) {
        if (hooks::LoadCancelled()) return ErrModelLoadCancelled;
        bridge::Logf("engine: trying {} of {} layers on the graphics card, the rest on the "
                     "processor",
                     n, blockCount);
        st = tryLoadLocked(file, n, order, fileSize);
        if (st.ok()) {
          tryProcessor = false;
          break;
        }
        if (st.error().Is(ErrModelLoadCancelled)) return st;
        if (!st.error().Is(ErrGPUOutOfMemory)) return st;
      }
    }
    // Reached when the ladder was skipped or every rung ran out of memory. With layers already 0,
    // the same processor load is tried a second time.
    if (tryProcessor) {
      bridge::Logf("zelto/engine: GPU out of memory loading {} — retrying on CPU",
                   bridge::Quote(path));
      st = tryLoadLocked(file, 0, order, fileSize);
    }
    if (!st) return st;
  }

  {
    std::unique_lock l(stateMu_);
    // blockCount_ is recorded only after some attempt has succeeded.
    blockCount_ = blockCount;
  }
  // Called outside stateMu_, because warm-up takes stateMu_ and genMu_ itself.
  WarmupAfterLoad();
  return Status();
}

// One attempt at a fixed layer count. It loads the model, then tries each context size in order
// until a context is created and passes the short-answer check. When none does and layers is above
// 0, it returns ErrGPUOutOfMemory, which is what drives LoadModel's fallbacks.
Status VulkanBackend::tryLoadLocked(const std::string& path, int layers,
                                    const std::vector<uint32_t>& ctxOrder, int64_t fileSize) {
  if (!lib_) return ErrLibraryNotFound;
  if (hooks::LoadCancelled()) return ErrModelLoadCancelled;

  auto stopTracking = hooks::BeginTrackedLoad(path, fileSize);
  // This runs on every return, cancellations and failures included, so the byte tracker never
  // outlives the attempt.
  Finally endTracking([&stopTracking] {
    stopTracking();
    hooks::EndTrackedLoad();
  });
  hooks::SetLoadStage("Reading model file…");
  hooks::SetLoadProgress(5);

  llama_model_params modelParams = bridge::ModelParamsBuffer(*lib_, layers);
  hooks::PatchModelParamsProgress(&modelParams, fileSize);
  bridge::Logf("engine: loading model {} with nGPULayers={}", bridge::Quote(path), layers);

  bridge::TryLoadAllBackends(libPath_);
  if (lib_->BackendLoadAll) lib_->BackendLoadAll();

  // The library logs buffer sizes and layer placement while it loads; note where
  // the logs end now so only this attempt's lines are parsed.
  std::error_code ec;
  const std::string logPath = (std::filesystem::current_path(ec) / "logs" / "zelto.log").string();
  // Log sizes are taken before the load, so ParseLoadLogFile reads only the lines this attempt
  // writes.
  const int64_t logStart = hooks::LogFileSize(logPath);
  const std::string stderrLog = EnvTrimmed("ZELTO_STDERR_LOG");
  int64_t stderrStart = 0;
  if (!stderrLog.empty()) {
    stderrStart = hooks::LogFileSize(stderrLog);
    hooks::RefreshDevicesFromLog(stderrLog);
  }
  hooks::RefreshDevicesFromLog(logPath);

  llama_model* model = lib_->LoadModelFromFile(path.c_str(), modelParams);

  hooks::ParseLoadLogFile(logPath, logStart);
  if (!stderrLog.empty()) hooks::ParseLoadLogFile(stderrLog, stderrStart);
  hooks::SetLoadProgress(45);

  // Cancellation is checked again once the blocking load returns, and a model that did load is
  // freed.
  if (hooks::LoadCancelled()) {
    if (model != nullptr) lib_->FreeModel(model);
    return ErrModelLoadCancelled;
  }
  if (model == nullptr) {
    return Error(fmt::format(
        "llama_load_model_from_file returned NULL for {} — check model path and VRAM",
        bridge::Quote(path)));
  }
  bridge::Logf("engine: model loaded OK (ptr={})", Hex(model));
  {
    std::unique_lock l(stateMu_);
    // Stored before any context is tried, because verifyShortAnswerLocked builds its prompt from
    // chatTmpl_.
    chatTmpl_ = bridge::ModelTemplate(*lib_, model);
    if (chatTmpl_.empty()) {
      bridge::Logf("engine: model has no embedded chat template — using fallback prompt format");
    }
  }
  hooks::SetLoadStage("Building context cache…");
  hooks::SetLoadProgress(60);

  hooks::Placement placement = hooks::LastLoadPlacement();
  if (!placement.layerSummary.empty()) {
    hooks::SetLoadStage("Placing layers on graphics cards…");
    hooks::SetLoadLayerSummary(placement.layerSummary);
    for (const auto& b : placement.buffers) {
      hooks::SetLoadLayerSummary(
          fmt::format("{} model buffer {:.1f} MiB (from load log)", b.device, b.mib));
    }
  }

  // The tuning profile is resolved once per attempt and applied to every candidate context.
  const ContextTuneValues tune = [&] {
    hooks::ContextTune profile = hooks::TuneFor(path);
    return resolveContextTune({profile.nUbatch, profile.kvTypeK, profile.kvTypeV,
                               profile.flashAttn});
  }();
  const int threads = static_cast<int>(std::thread::hardware_concurrency());
  llama_context* ctx = nullptr;
  uint32_t ctxSize = 0;
  // A failed context creation moves on to the next size. For an order such as 32768, 16384, 8192,
  // a failure at 32768 followed by a pass at 16384 stops at 16384 and logs that it fits with less
  // than asked.
  for (size_t i = 0; i < ctxOrder.size(); ++i) {
    const uint32_t n = ctxOrder[i];
    if (hooks::LoadCancelled()) {
      lib_->FreeModel(model);
      return ErrModelLoadCancelled;
    }
    llama_context_params cp = bridge::ContextDefaultParams(*lib_, n, threads);
    applyContextTune(&cp, tune);
    bridge::Logf("engine: creating context: n_ctx={} n_threads={} n_batch={} n_ubatch={}",
                 cp.n_ctx, cp.n_threads, cp.n_batch, cp.n_ubatch);
    llama_context* candidate = lib_->NewContextWithModel(model, cp);
    if (candidate == nullptr) {
      bridge::Logf("engine: no room for a {} context with nGPULayers={}", n, layers);
      continue;
    }
    {
      // State is published before the check because the check reads chatTmpl_ and nCtxSize_ under
      // stateMu_, and its prediction runs on this context.
      std::unique_lock l(stateMu_);
      rawModel_ = model;
      rawCtx_ = candidate;
      modelPath_ = path;
      nCtxSize_ = n;
      loaded_ = true;
      rawVocab_ = lib_->ModelGetVocab(model);
    }
    Status check = verifyShortAnswerLocked();
    if (check.ok()) {
      if (i != 0) {
        bridge::Logf("zelto/engine: {} fits with a {} context (asked for {})",
                     bridge::Quote(DisplayModelPath(path)), n, ctxOrder.front());
      }
      ctx = candidate;
      ctxSize = n;
      break;
    }
    bridge::Logf("engine: context {} failed short-answer check: {}", n, check.error().message());
    // A candidate that fails the check is freed and the published state is reset, but the model is
    // kept for the next size.
    std::unique_lock l(stateMu_);
    clearMemory();
    lib_->FreeContext(candidate);
    rawCtx_ = nullptr;
    rawModel_ = nullptr;
    rawVocab_ = nullptr;
    loaded_ = false;
    modelPath_.clear();
    cachedPrompt_.clear();
  }

  // When no context passed, the model is freed and the template cleared. A cancel takes
  // precedence, and with GPU layers the failure is reported as out of memory so that LoadModel can
  // try fewer layers.
  if (ctx == nullptr) {
    lib_->FreeModel(model);
    {
      std::unique_lock l(stateMu_);
      chatTmpl_.clear();
    }
    if (hooks::LoadCancelled()) return ErrModelLoadCancelled;
    if (layers != 0) return ErrGPUOutOfMemory;
    return Error(
        "zelto/engine: llama_new_context_with_model returned NULL even on CPU (nGPULayers=0)");
  }

  bridge::Logf("engine: context created OK (ptr={}, n_ctx={})", Hex(ctx), ctxSize);
  {
    // This writes the winning candidate's values again, which the loop already published.
    std::unique_lock l(stateMu_);
    rawModel_ = model;
    rawCtx_ = ctx;
    modelPath_ = path;
    nCtxSize_ = ctxSize;
    rawVocab_ = lib_->ModelGetVocab(model);
    bridge::Logf("engine: model vocab handle = {}", Hex(rawVocab_));
    loaded_ = true;
  }
  hooks::SetLoadProgress(100);
  hooks::SetLoadStage("Ready");
  // Speculative decoding with a draft model is not part of this engine yet.
  hooks::RememberWarmPath(path);
  hooks::WarmModelFile(path);
  // The claim is made only when the file size is known, and a refused claim only logs a warning.
  if (fileSize > 0) {
    Status claim = hooks::ClaimVRAM(kVRAMOwner, vramClaimBytes(fileSize, ctxSize));
    if (!claim) {
      bridge::Logf("engine: VRAM budget warning: {} (model loaded anyway)",
                   claim.error().message());
    }
  }
  return Status();
}

// The cancel is raised before waiting on loadMu_, so a running load stops at its next check and
// releases the lock.
void VulkanBackend::Unload() {
  hooks::RequestLoadCancel();
  std::lock_guard loadLock(loadMu_);
  std::unique_lock l(stateMu_);
  unloadLocked();
}

// The caller holds loadMu_ and stateMu_ exclusively. The VRAM claim is released even when no model
// was loaded.
void VulkanBackend::unloadLocked() {
  freeContextAndModelLocked();
  chatTmpl_.clear();
  loaded_ = false;
  modelPath_.clear();
  cachedPrompt_.clear();
  hooks::ReleaseVRAM(kVRAMOwner);
}

// The memory is cleared and the context freed before the model is freed. Each handle is nulled, so
// a second call does nothing.
void VulkanBackend::freeContextAndModelLocked() {
  if (rawCtx_ != nullptr) {
    clearMemory();
    lib_->FreeContext(rawCtx_);
    rawCtx_ = nullptr;
  }
  if (rawModel_ != nullptr) {
    lib_->FreeModel(rawModel_);
    rawModel_ = nullptr;
  }
  rawVocab_ = nullptr;
}

}  // namespace zelto::engine
