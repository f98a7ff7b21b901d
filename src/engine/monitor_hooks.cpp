// Forwarding to the monitoring modules. Until they are part of the build these
// are the engine's minimal stand-ins: the load-cancel flag works, the reports go
// nowhere.
#include "engine/monitor_hooks.h"

#include <atomic>

#include "config/model_settings.h"
#include "engine/gguf_metadata.h"

namespace zelto::engine::hooks {

namespace {
std::atomic<bool> gLoadCancel{false};
}

void BeginModelLoad() {}
void EndModelLoad() {}
std::function<void()> BeginTrackedLoad(const std::string&, int64_t) {
  gLoadCancel.store(false);
  return [] {};
}
void EndTrackedLoad() { gLoadCancel.store(false); }
void SetLoadStage(const std::string&) {}
void SetLoadProgress(double) {}
void SetLoadLayerSummary(const std::string&) {}
void PatchModelParamsProgress(llama_model_params*, int64_t) {}
void RememberWarmPath(const std::string&) {}
void WarmModelFile(const std::string&) {}
void RequestLoadCancel() { gLoadCancel.store(true); }
void ClearLoadCancel() { gLoadCancel.store(false); }
bool LoadCancelled() { return gLoadCancel.load(); }

int64_t LogFileSize(const std::string&) { return 0; }
void RefreshDevicesFromLog(const std::string&) {}
void ParseLoadLogFile(const std::string&, int64_t) {}
Placement LastLoadPlacement() { return {}; }

void LiveGenBegin(int, int) {}
void LiveGenAfterPrefill(int, double) {}
void LiveGenFirstToken(double) {}
void LiveGenTick(int, double) {}
void LiveSetContextUsed(int) {}
void LiveGenEnd(int, int) {}

void ResetVRAMBudget() {}
Status ClaimVRAM(const std::string&, int64_t) { return Status(); }
void ReleaseVRAM(const std::string&) {}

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

Result<int> BlockCount(const std::string& modelPath) { return GGUFBlockCount(modelPath); }

}  // namespace zelto::engine::hooks
