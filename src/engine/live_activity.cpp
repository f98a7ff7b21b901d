/*
 * Keeps a lock-guarded record of the current model load and generation and turns it into the live
 * snapshot reply. The loader and the generation loop write through LiveRecord setters, each taking
 * the writer lock for one small update. Readers copy one half or both halves under the reader
 * lock. The free functions forward to one function-local static record, and LiveSnapshotNow adds
 * the card list after copying it. The to_json overloads build the reply with keys in insertion
 * order, leaving most zero or empty members out.
 */
#include "engine/live_activity.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/gpu_placement.h"

namespace zelto::engine {

// ---- load half

void LiveRecord::BeginModelLoad() {
  std::unique_lock lock(mu_);
  // A new load starts from a blank half, dropping the bytes, ETA and layer summary of any earlier
  // load.
  load_ = LiveLoad{};
  load_.Active = true;
  load_.Stage = "Reading model file…";
  gen_.Active = false;
}

void LiveRecord::EndModelLoad() {
  std::unique_lock lock(mu_);
  // Resetting to a blank half also clears Active, so later load setters are ignored until the next
  // BeginModelLoad.
  load_ = LiveLoad{};
}

void LiveRecord::SetLoadStage(std::string_view stage) {
  std::unique_lock lock(mu_);
  if (load_.Active) load_.Stage.assign(stage);
}

void LiveRecord::SetLoadProgress(double pct) {
  std::unique_lock lock(mu_);
  if (!load_.Active) return;
  // NaN gives 0 and other values are clamped: 120 gives 100, and -5 gives 0.
  load_.ProgressPct = std::isnan(pct) ? 0 : std::clamp(pct, 0.0, 100.0);
}

void LiveRecord::SetLoadBytes(int64_t done, int64_t total) {
  std::unique_lock lock(mu_);
  if (!load_.Active) return;
  load_.BytesDone = done;
  load_.BytesTotal = total;
}

void LiveRecord::SetLoadETA(double seconds) {
  std::unique_lock lock(mu_);
  if (load_.Active) load_.ETASec = seconds < 0 ? 0 : seconds;
}

// Runs even with no active load, so leftover byte counts can be cleared at any time.
void LiveRecord::ClearLoadBytes() {
  std::unique_lock lock(mu_);
  load_.BytesDone = 0;
  load_.BytesTotal = 0;
  load_.ETASec = 0;
}

void LiveRecord::SetLoadLayerSummary(std::string_view summary) {
  std::unique_lock lock(mu_);
  if (load_.Active) load_.LayerSummary.assign(summary);
}

void LiveRecord::TickLoadSeconds() {
  std::unique_lock lock(mu_);
  if (load_.Active) load_.Seconds += 1;
}

// ---- generation half

void LiveRecord::SetGenClient(std::string_view name) {
  std::unique_lock lock(mu_);
  gen_.Client.assign(name);
}

void LiveRecord::GenBegin(int contextUsed, int contextMax) {
  std::unique_lock lock(mu_);
  // Counters restart for each generation, but a Client set earlier by SetGenClient is kept.
  gen_.Active = true;
  gen_.PromptTPS = 0;
  gen_.DecodeTPS = 0;
  gen_.TTFTMs = 0;
  gen_.TokensOut = 0;
  gen_.ContextUsed = contextUsed;
  gen_.ContextMax = contextMax;
}

void LiveRecord::GenAfterPrefill(int promptTokens, Elapsed t) {
  std::unique_lock lock(mu_);
  // Example: 512 prompt tokens over 0.25 s gives 2048 tokens per second. A zero or negative time
  // leaves the rate unchanged.
  if (gen_.Active && t.count() > 0) gen_.PromptTPS = promptTokens / t.count();
}

void LiveRecord::GenFirstToken(Elapsed t) {
  std::unique_lock lock(mu_);
  if (!gen_.Active) return;
  // Milliseconds are truncated, and the smallest nonzero value seen in a generation is kept.
  // Because 0 counts as unset, a first token under 1 ms is replaced by the next call.
  const double ms = std::trunc(t.count() * 1000);
  if (gen_.TTFTMs == 0 || gen_.TTFTMs > ms) gen_.TTFTMs = ms;
}

void LiveRecord::GenTick(int tokensOut, Elapsed t) {
  std::unique_lock lock(mu_);
  if (!gen_.Active || t.count() <= 0) return;
  gen_.TokensOut = tokensOut;
  // The rate is over the whole elapsed time since the generation began: 100 tokens at 4 s gives
  // 25.
  gen_.DecodeTPS = tokensOut / t.count();
}

void LiveRecord::SetContextUsed(int tokens) {
  std::unique_lock lock(mu_);
  if (gen_.Active) gen_.ContextUsed = tokens;
}

void LiveRecord::GenEnd(int promptTokens, int completionTokens) {
  std::unique_lock lock(mu_);
  // Speeds and time to first token stay in place so the idle view still shows the last run.
  // Context used becomes prompt plus completion tokens.
  gen_.Active = false;
  gen_.TokensOut = completionTokens;
  gen_.ContextUsed = promptTokens + completionTokens;
}

std::pair<double, double> LiveRecord::LastGenSpeeds() const {
  std::shared_lock lock(mu_);
  return {gen_.PromptTPS, gen_.DecodeTPS};
}

LiveLoad LiveRecord::Load() const {
  std::shared_lock lock(mu_);
  return load_;
}

LiveGen LiveRecord::Gen() const {
  std::shared_lock lock(mu_);
  return gen_;
}

std::pair<LiveLoad, LiveGen> LiveRecord::Copy() const {
  std::shared_lock lock(mu_);
  return {load_, gen_};
}

LiveRecord& ProcessLiveRecord() {
  static LiveRecord record;
  return record;
}

void LiveSetGenClient(std::string_view name) { ProcessLiveRecord().SetGenClient(name); }
void LiveGenBegin(int contextUsed, int contextMax) { ProcessLiveRecord().GenBegin(contextUsed, contextMax); }
void LiveGenAfterPrefill(int promptTokens, LiveRecord::Elapsed t) { ProcessLiveRecord().GenAfterPrefill(promptTokens, t); }
void LiveGenFirstToken(LiveRecord::Elapsed t) { ProcessLiveRecord().GenFirstToken(t); }
void LiveGenTick(int tokensOut, LiveRecord::Elapsed t) { ProcessLiveRecord().GenTick(tokensOut, t); }
void LiveSetContextUsed(int tokens) { ProcessLiveRecord().SetContextUsed(tokens); }
void LiveGenEnd(int promptTokens, int completionTokens) { ProcessLiveRecord().GenEnd(promptTokens, completionTokens); }
std::pair<double, double> LastGenSpeeds() { return ProcessLiveRecord().LastGenSpeeds(); }

LiveSnapshot makeLiveSnapshot(const LiveRecord& record, std::vector<gpumem::GPUCard> cards,
                              std::vector<LiveRequestItem> recent) {
  LiveSnapshot s;
  std::tie(s.Load, s.Gen) = record.Copy();
  s.GPUs = std::move(cards);
  s.Idle = !s.Load.Active && !s.Gen.Active;
  s.Requests = std::move(recent);
  return s;
}

LiveSnapshot LiveSnapshotNow(bool withLoadFacts, std::vector<LiveRequestItem> recent) {
  // The record is copied before the (possibly slow) card scan, as one consistent view.
  LiveSnapshot s = makeLiveSnapshot(ProcessLiveRecord(), {}, std::move(recent));
  s.GPUs = GPUsWithLoadFacts(withLoadFacts);
  return s;
}

// ---- JSON

void to_json(nlohmann::ordered_json& j, const LiveLoad& v) {
  j = nlohmann::ordered_json::object();
  j["active"] = v.Active;
  if (!v.Stage.empty()) j["stage"] = v.Stage;
  // active, progress_pct and seconds are always written; the other members appear only when
  // nonzero or nonempty.
  j["progress_pct"] = v.ProgressPct;
  j["seconds"] = v.Seconds;
  if (!v.LayerSummary.empty()) j["layer_summary"] = v.LayerSummary;
  if (v.BytesDone != 0) j["bytes_done"] = v.BytesDone;
  if (v.BytesTotal != 0) j["bytes_total"] = v.BytesTotal;
  if (v.ETASec != 0) j["eta_sec"] = v.ETASec;
}

void to_json(nlohmann::ordered_json& j, const LiveGen& v) {
  j = nlohmann::ordered_json::object();
  j["active"] = v.Active;
  if (!v.Client.empty()) j["client"] = v.Client;
  if (v.PromptTPS != 0) j["prompt_tps"] = v.PromptTPS;
  if (v.DecodeTPS != 0) j["decode_tps"] = v.DecodeTPS;
  if (v.TTFTMs != 0) j["ttft_ms"] = v.TTFTMs;
  if (v.TokensOut != 0) j["tokens_out"] = v.TokensOut;
  if (v.ContextUsed != 0) j["context_used"] = v.ContextUsed;
  if (v.ContextMax != 0) j["context_max"] = v.ContextMax;
}

void to_json(nlohmann::ordered_json& j, const LiveRequestItem& v) {
  j = nlohmann::ordered_json::object();
  j["time"] = v.Time;
  j["client"] = v.Client;
  j["tokens"] = v.Tokens;
  j["speed"] = v.Speed;
  j["result"] = v.Result;
}

void to_json(nlohmann::ordered_json& j, const LiveSnapshot& v) {
  j = nlohmann::ordered_json::object();
  j["idle"] = v.Idle;
  j["load"] = v.Load;
  j["gen"] = v.Gen;
  if (!v.GPUs.empty()) j["gpus"] = v.GPUs;
  if (!v.Requests.empty()) j["recent_requests"] = v.Requests;
}

void to_json(nlohmann::json& j, const LiveSnapshot& v) {
  nlohmann::ordered_json o = v;
  // Round-trips through text to reach the plain json type, which orders keys by its own map rather
  // than by insertion.
  j = nlohmann::json::parse(o.dump());
}

}  // namespace zelto::engine
