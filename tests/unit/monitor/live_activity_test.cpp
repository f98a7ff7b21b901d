// The live record's arithmetic and JSON: generation speeds, time to first token,
// context use, the load half's limits, and the snapshot reply.
#include "engine/live_activity.h"

#include <chrono>

#include <gtest/gtest.h>

namespace zelto::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ojson = nlohmann::ordered_json;

// The figures trace as follows: 1000 prompt tokens over 2 s give 500 tokens per second, 120 output
// tokens over the 4 s passed to GenTick give 30, and the first token at 2.1 s gives 2100 ms.
TEST(LiveGen, RunAndEnd) {
  LiveRecord r;
  r.SetGenClient("curl");
  r.GenBegin(1000, 8192);
  r.GenAfterPrefill(1000, seconds(2));
  r.GenFirstToken(milliseconds(2100));
  r.GenTick(120, seconds(4));
  r.SetContextUsed(1120);
  LiveGen g = r.Gen();
  EXPECT_TRUE(g.Active);
  EXPECT_DOUBLE_EQ(g.PromptTPS, 500);
  EXPECT_DOUBLE_EQ(g.DecodeTPS, 30);
  EXPECT_EQ(g.TTFTMs, 2100);
  EXPECT_EQ(g.TokensOut, 120);
  EXPECT_EQ(g.ContextUsed, 1120);
  EXPECT_EQ(r.LastGenSpeeds(), std::make_pair(500.0, 30.0));

  // Ending keeps every figure and only clears Active.
  r.GenEnd(1000, 120);
  g = r.Gen();
  EXPECT_FALSE(g.Active);
  EXPECT_EQ(g.TokensOut, 120);
  EXPECT_EQ(g.ContextUsed, 1120);
  EXPECT_EQ(g.Client, "curl");  // last figures stay visible while idle
  EXPECT_DOUBLE_EQ(g.DecodeTPS, 30);

  // Updates after the end change nothing; a new generation resets all but the client.
  r.GenTick(5, seconds(1));
  r.SetContextUsed(7);
  EXPECT_EQ(r.Gen().TokensOut, 120);
  // A new generation zeroes speeds, first-token time and output tokens, sets ContextUsed to the
  // prompt size and ContextMax to the new limit, and keeps the client.
  r.GenBegin(10, 4096);
  g = r.Gen();
  EXPECT_EQ(g.Client, "curl");
  EXPECT_EQ(g.DecodeTPS, 0);
  EXPECT_EQ(g.TTFTMs, 0);
  EXPECT_EQ(g.TokensOut, 0);
  EXPECT_EQ(g.ContextUsed, 10);
  EXPECT_EQ(g.ContextMax, 4096);
}

// First-token times truncate to whole milliseconds and the smallest wins, so 0.8509 s becomes 850
// ms and beats 870 and 900. A 0 ms reading counts as not yet set.
TEST(LiveGen, FirstTokenSmallestWinsAndZeroElapsedIsIgnored) {
  LiveRecord r;
  r.GenBegin(1, 2);
  r.GenFirstToken(milliseconds(900));
  r.GenFirstToken(std::chrono::duration<double>(0.8509));  // fraction dropped
  r.GenFirstToken(milliseconds(870));
  EXPECT_EQ(r.Gen().TTFTMs, 850);

  r.GenBegin(1, 2);
  r.GenFirstToken(std::chrono::duration<double>(0.0004));  // 0 ms: replaced by the next
  r.GenFirstToken(milliseconds(40));
  EXPECT_EQ(r.Gen().TTFTMs, 40);

  // A zero elapsed time is ignored, so no speed is divided by zero and the token count stays 0.
  r.GenTick(10, seconds(0));
  r.GenAfterPrefill(10, seconds(0));
  EXPECT_EQ(r.Gen().TokensOut, 0);
  EXPECT_EQ(r.Gen().DecodeTPS, 0);
  EXPECT_EQ(r.Gen().PromptTPS, 0);
}

// Load setters and ticks change nothing unless a load is active, before BeginModelLoad and after
// EndModelLoad alike.
TEST(LiveLoad, SettersOnlyWhileActiveAndWithinLimits) {
  LiveRecord r;
  r.SetLoadStage("ignored");
  r.SetLoadProgress(50);
  r.TickLoadSeconds();
  EXPECT_EQ(r.Load().Stage, "");
  EXPECT_EQ(r.Load().ProgressPct, 0);
  EXPECT_EQ(r.Load().Seconds, 0);

  r.GenBegin(1, 2);
  r.BeginModelLoad();
  EXPECT_FALSE(r.Gen().Active);  // a load never shows beside a running generation
  LiveLoad l = r.Load();
  EXPECT_TRUE(l.Active);
  EXPECT_EQ(l.Stage, "Reading model file…");

  // Progress is clamped to 0–100 and a negative ETA to 0.
  r.SetLoadProgress(150);
  EXPECT_EQ(r.Load().ProgressPct, 100);
  r.SetLoadProgress(-5);
  EXPECT_EQ(r.Load().ProgressPct, 0);
  r.SetLoadETA(-3);
  EXPECT_EQ(r.Load().ETASec, 0);
  r.SetLoadETA(12.5);
  r.SetLoadBytes(10, 40);
  r.SetLoadLayerSummary("33/33 layers offloaded to GPU");
  // Each tick adds one second.
  r.TickLoadSeconds();
  r.TickLoadSeconds();
  l = r.Load();
  EXPECT_EQ(l.ETASec, 12.5);
  EXPECT_EQ(l.BytesDone, 10);
  EXPECT_EQ(l.Seconds, 2);
  // Clearing the bytes also zeroes the ETA but keeps the layer summary.
  r.ClearLoadBytes();
  l = r.Load();
  EXPECT_EQ(l.BytesDone, 0);
  EXPECT_EQ(l.BytesTotal, 0);
  EXPECT_EQ(l.ETASec, 0);
  EXPECT_EQ(l.LayerSummary, "33/33 layers offloaded to GPU");

  r.EndModelLoad();
  r.SetLoadStage("after end");
  EXPECT_EQ(r.Load().Stage, "");
  EXPECT_FALSE(r.Load().Active);
}

// The arguments are the record, the cards to list and the recent request rows.
TEST(LiveSnapshot, JSONLayout) {
  LiveRecord r;
  // Nothing running: idle, zero load figures present, empty members left out.
  ojson j = makeLiveSnapshot(r, {}, {});
  EXPECT_EQ(j, ojson::parse(R"({"idle":true,"load":{"active":false,"progress_pct":0.0,"seconds":0.0},
                                 "gen":{"active":false}})"));
  // ordered_json keeps insertion order, so "idle" at offset 1 shows it is the first member.
  EXPECT_EQ(j.dump().find("\"idle\""), 1u);  // member order as in the reply

  r.BeginModelLoad();
  r.SetLoadBytes(1, 2);
  gpumem::GPUCard card;
  card.Name = "RTX";
  card.TotalMB = 100;
  j = makeLiveSnapshot(r, {card}, {{"10:00:00", "curl", "5", "3.0 tok/s", "ok"}});
  EXPECT_EQ(j["idle"], false);
  EXPECT_EQ(j["load"]["stage"], "Reading model file…");
  EXPECT_EQ(j["load"]["bytes_total"], 2);
  EXPECT_EQ(j["gpus"][0]["name"], "RTX");
  // A card with no model buffer leaves that member out.
  EXPECT_FALSE(j["gpus"][0].contains("model_buffer_mib"));
  EXPECT_EQ(j["recent_requests"][0], ojson::parse(R"({"time":"10:00:00","client":"curl","tokens":"5",
                                                         "speed":"3.0 tok/s","result":"ok"})"));
  r.EndModelLoad();
  // A running generation alone makes the snapshot not idle.
  r.GenBegin(3, 0);
  EXPECT_EQ(ojson(makeLiveSnapshot(r, {}, {}))["idle"], false);
}

}  // namespace
}  // namespace zelto::engine
