// The loader's and the generation loop's calls into engine monitoring (load
// progress, load-log placement, live generation figures, video-memory budget,
// model tuning profiles, GGUF block count), gathered in one place so the engine
// code reads as the sequence of reports it makes.
//
// Threading: every function may be called from any thread.
#pragma once

#include <llama.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace zelto::engine::hooks {

// ---- Load progress and the load-cancel flag ----
void BeginModelLoad();
void EndModelLoad();
// Starts the byte tracker of one load attempt; run the returned action, then
// EndTrackedLoad, when the attempt ends.
std::function<void()> BeginTrackedLoad(const std::string& path, int64_t fileSize);
void EndTrackedLoad();
void SetLoadStage(const std::string& stage);
void SetLoadProgress(double percent);
void SetLoadLayerSummary(const std::string& summary);
void PatchModelParamsProgress(llama_model_params* params, int64_t fileSize);
void RememberWarmPath(const std::string& path);
void WarmModelFile(const std::string& path);
void RequestLoadCancel();
void ClearLoadCancel();
bool LoadCancelled();

// ---- Load-log placement ----
struct DeviceBuffer {
  std::string device;
  double mib = 0;
};
struct Placement {
  std::string layerSummary;
  std::vector<DeviceBuffer> buffers;
};
int64_t LogFileSize(const std::string& path);
void RefreshDevicesFromLog(const std::string& path);
void ParseLoadLogFile(const std::string& path, int64_t offset);
Placement LastLoadPlacement();

// ---- Live generation figures (called per token: O(1), no allocation) ----
void LiveGenBegin(int contextUsed, int contextMax);
void LiveGenAfterPrefill(int promptTokens, double seconds);
void LiveGenFirstToken(double seconds);
void LiveGenTick(int tokensOut, double seconds);
void LiveSetContextUsed(int tokens);
void LiveGenEnd(int promptTokens, int completionTokens);

// ---- Video-memory budget ----
// Re-creates the process budget with the configured ceiling and no claims.
void ResetVRAMBudget();
Status ClaimVRAM(const std::string& owner, int64_t bytes);
void ReleaseVRAM(const std::string& owner);

// ---- Model tuning profile and metadata ----
struct ContextTune {
  uint32_t nUbatch = 0;                // 0 = not set
  std::optional<int> kvTypeK, kvTypeV;  // ggml type ids
  std::optional<int> flashAttn;         // 0 off, 1 on, 2 off
};
ContextTune TuneFor(const std::string& modelPath);
Result<int> BlockCount(const std::string& modelPath);

}  // namespace zelto::engine::hooks
