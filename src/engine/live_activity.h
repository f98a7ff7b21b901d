// The live record: what the engine is doing at this moment, for the user interface's
// polling. It has a load half (LiveLoad, written by the loader through load_progress.h)
// and a generation half (LiveGen, written by the generation loop), both under one
// reader/writer lock, so a snapshot never shows a load beside a stale generation.
//
// The generation loop calls LiveGenTick and LiveSetContextUsed for every token: those
// are constant-time updates under the lock with no allocation. A LiveRecord is a plain
// object so tests can use their own; the free functions work on the process-wide one.
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpumem/gpu_cards.h"

namespace zelto::engine {

// The load half (see load_progress.h for its operations).
struct LiveLoad {
  bool Active = false;
  std::string Stage;
  double ProgressPct = 0;     // 0..100
  double Seconds = 0;         // live-snapshot requests seen during this load
  std::string LayerSummary;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double ETASec = 0;
};

// The generation half. Speeds, time to first token and client stay after a generation
// ends, so the last figures remain visible while idle.
struct LiveGen {
  bool Active = false;
  std::string Client;
  double PromptTPS = 0;
  double DecodeTPS = 0;
  double TTFTMs = 0;  // whole milliseconds
  int TokensOut = 0;
  int ContextUsed = 0;
  int ContextMax = 0;
};

// One of the newest request-log entries, as shown beside the live figures.
struct LiveRequestItem {
  std::string Time;
  std::string Client;
  std::string Tokens;
  std::string Speed;
  std::string Result;
};

// The reply of /engine/live.
struct LiveSnapshot {
  bool Idle = true;
  LiveLoad Load;
  LiveGen Gen;
  std::vector<gpumem::GPUCard> GPUs;
  std::vector<LiveRequestItem> Requests;
};

// JSON forms (members left out when zero as the reply layout asks).
void to_json(nlohmann::ordered_json& j, const LiveLoad& v);
void to_json(nlohmann::ordered_json& j, const LiveGen& v);
void to_json(nlohmann::ordered_json& j, const LiveRequestItem& v);
void to_json(nlohmann::ordered_json& j, const LiveSnapshot& v);
void to_json(nlohmann::json& j, const LiveSnapshot& v);

class LiveRecord {
 public:
  using Elapsed = std::chrono::duration<double>;  // seconds since the generation began

  LiveRecord() = default;
  LiveRecord(const LiveRecord&) = delete;
  LiveRecord& operator=(const LiveRecord&) = delete;

  // Load half. Every setter but ClearLoadBytes ignores calls while no load is active.
  void BeginModelLoad();  // also marks the generation half inactive
  void EndModelLoad();
  void SetLoadStage(std::string_view stage);
  void SetLoadProgress(double pct);  // limited to 0..100
  void SetLoadBytes(int64_t done, int64_t total);
  void SetLoadETA(double seconds);   // negative gives 0
  void ClearLoadBytes();
  void SetLoadLayerSummary(std::string_view summary);
  void TickLoadSeconds();

  // Generation half.
  void SetGenClient(std::string_view name);
  void GenBegin(int contextUsed, int contextMax);
  void GenAfterPrefill(int promptTokens, Elapsed t);
  void GenFirstToken(Elapsed t);
  void GenTick(int tokensOut, Elapsed t);
  void SetContextUsed(int tokens);
  void GenEnd(int promptTokens, int completionTokens);
  // (prompt tokens per second, decode tokens per second)
  std::pair<double, double> LastGenSpeeds() const;

  LiveLoad Load() const;
  LiveGen Gen() const;
  // Both halves copied under one read lock.
  std::pair<LiveLoad, LiveGen> Copy() const;

 private:
  mutable std::shared_mutex mu_;
  LiveLoad load_;
  LiveGen gen_;
};

// The process-wide live record.
LiveRecord& ProcessLiveRecord();

// Generation-half operations on the process-wide record.
void LiveSetGenClient(std::string_view name);
void LiveGenBegin(int contextUsed, int contextMax);
void LiveGenAfterPrefill(int promptTokens, LiveRecord::Elapsed t);
void LiveGenFirstToken(LiveRecord::Elapsed t);
void LiveGenTick(int tokensOut, LiveRecord::Elapsed t);
void LiveSetContextUsed(int tokens);
void LiveGenEnd(int promptTokens, int completionTokens);
std::pair<double, double> LastGenSpeeds();

// Both halves, the cards (with load facts while a model is loaded) and the given
// newest requests.
LiveSnapshot LiveSnapshotNow(bool withLoadFacts, std::vector<LiveRequestItem> recent);
// The same over a given record and card list.
LiveSnapshot makeLiveSnapshot(const LiveRecord& record, std::vector<gpumem::GPUCard> cards,
                              std::vector<LiveRequestItem> recent);

}  // namespace zelto::engine
