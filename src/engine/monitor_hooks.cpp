// Forwarding to the monitoring modules: load progress and the load-cancel flag,
// the load-log placement, the live record, the video-memory budget, the model
// settings store and the GGUF reader.
#include "engine/monitor_hooks.h"

#include <memory>

#include "config/model_settings.h"
#include "engine/gguf_metadata.h"
#include "engine/live_activity.h"
#include "engine/load_log.h"
#include "engine/load_progress.h"
#include "gpumem/vram_budget.h"

namespace zelto::engine::hooks {

namespace {
// Converts plain seconds into the live record's Elapsed duration.
LiveRecord::Elapsed Secs(double s) { return LiveRecord::Elapsed(s); }
}  // namespace

void BeginModelLoad() { engine::BeginModelLoad(); }
void EndModelLoad() { engine::EndModelLoad(); }
// StopAction is held by a shared_ptr so the returned std::function can be copied, and every copy
// runs the same action.
std::function<void()> BeginTrackedLoad(const std::string& path, int64_t fileSize) {
  // Built in place: StopAction is not meant to be moved outside its own module.
  std::shared_ptr<StopAction> stop(new StopAction(engine::BeginTrackedLoad(path, fileSize)));
  return [stop] { (*stop)(); };
}
void EndTrackedLoad() { engine::EndTrackedLoad(); }
void SetLoadStage(const std::string& stage) { engine::SetLoadStage(stage); }
void SetLoadProgress(double percent) { engine::SetLoadProgress(percent); }
void SetLoadLayerSummary(const std::string& summary) { engine::SetLoadLayerSummary(summary); }
void PatchModelParamsProgress(llama_model_params* params, int64_t fileSize) {
  engine::PatchModelParamsProgress(*params, fileSize);
}
void RememberWarmPath(const std::string& path) { engine::rememberWarmPath(path); }
void WarmModelFile(const std::string& path) { engine::WarmModelFile(path); }
void RequestLoadCancel() { engine::RequestLoadCancel(); }
void ClearLoadCancel() { engine::ClearLoadCancel(); }
bool LoadCancelled() { return engine::LoadCancelled(); }

int64_t LogFileSize(const std::string& path) { return engine::logFileSize(path); }
void RefreshDevicesFromLog(const std::string& path) { engine::RefreshVulkanDevicesFromLog(path); }
void ParseLoadLogFile(const std::string& path, int64_t offset) {
  engine::ParseLoadLogFile(path, offset);
}
// The summary is copied, and each buffer becomes a backend name with its model-buffer size in MiB.
Placement LastLoadPlacement() {
  LoadPlacement p = engine::LastLoadPlacement();
  Placement out;
  out.layerSummary = p.Summary;
  for (const auto& b : p.Buffers) out.buffers.push_back({b.Backend, b.ModelBufferMiB});
  return out;
}

void LiveGenBegin(int used, int max) { engine::LiveGenBegin(used, max); }
void LiveGenAfterPrefill(int promptTokens, double s) {
  engine::LiveGenAfterPrefill(promptTokens, Secs(s));
}
void LiveGenFirstToken(double s) { engine::LiveGenFirstToken(Secs(s)); }
void LiveGenTick(int tokensOut, double s) { engine::LiveGenTick(tokensOut, Secs(s)); }
void LiveSetContextUsed(int tokens) { engine::LiveSetContextUsed(tokens); }
void LiveGenEnd(int promptTokens, int completionTokens) {
  engine::LiveGenEnd(promptTokens, completionTokens);
}

// Reset drops every owner's claim, including the loader's under "vulkan-primary".
void ResetVRAMBudget() { gpumem::ResetProcessVRAMBudget(); }
// Claims go to the single process-wide budget, keyed by owner, and its Status is passed back
// unchanged.
Status ClaimVRAM(const std::string& owner, int64_t bytes) {
  return gpumem::ProcessVRAMBudget().Claim(owner, bytes);
}
void ReleaseVRAM(const std::string& owner) { gpumem::ProcessVRAMBudget().Release(owner); }

// When no profile matches the path, every field keeps its default: nUbatch is 0 and the optionals
// are empty.
ContextTune TuneFor(const std::string& modelPath) {
  ContextTune t;
  if (auto p = config::ProfileForPath(modelPath)) {
    t.nUbatch = p->NUbatch;
    t.kvTypeK = p->KVTypeK;
    t.kvTypeV = p->KVTypeV;
    t.flashAttn = p->FlashAttn;
  }
  return t;
}

// The GGUF reader's error passes through unchanged; LoadModel treats any error as a block count of
// 0.
Result<int> BlockCount(const std::string& modelPath) { return GGUFBlockCount(modelPath); }

}  // namespace zelto::engine::hooks
