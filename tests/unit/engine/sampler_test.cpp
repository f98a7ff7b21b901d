#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/sampler.h"

namespace zelto::engine {
namespace {

// The selection as first written: 80 passes, each bringing the largest remaining
// logit forward (first position wins ties).
std::vector<logitEntry> LiteralTop(const std::vector<float>& row, int k) {
  std::vector<logitEntry> work;
  for (int32_t i = 0; i < static_cast<int32_t>(row.size()); ++i) work.push_back({i, row[i]});
  const int n = std::min<int>(k, work.size());
  for (int i = 0; i < n; ++i) {
    int best = i;
    for (size_t j = i + 1; j < work.size(); ++j) {
      if (work[j].val > work[best].val) best = static_cast<int>(j);
    }
    std::swap(work[i], work[best]);
  }
  work.resize(n);
  return work;
}

TEST(SelectTopK, MatchesTheLiteralSelection) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const int vocab = (round % 4 == 0) ? 50 : 3000;  // includes rows shorter than k
    std::vector<float> row(vocab);
    // Few distinct values in some rows, so ties straddle the cut.
    const int distinct = round % 2 ? 12 : 100000;
    std::uniform_int_distribution<int> pick(0, distinct);
    for (float& v : row) v = static_cast<float>(pick(rng)) * 0.25f - 20.0f;

    std::vector<logitEntry> fast;
    SelectTopK(row.data(), vocab, kSampleTopK, &fast);
    auto slow = LiteralTop(row, kSampleTopK);
    ASSERT_EQ(fast.size(), slow.size());
    for (size_t i = 0; i < fast.size(); ++i) {
      // Same logits in the same order; ids may differ only among equal logits.
      ASSERT_EQ(fast[i].val, slow[i].val) << "round " << round << " rank " << i;
      ASSERT_EQ(row[fast[i].id], fast[i].val);
    }
    // No id twice, and among equal logits the lower id first.
    for (size_t i = 1; i < fast.size(); ++i) {
      if (fast[i].val == fast[i - 1].val) {
        ASSERT_LT(fast[i - 1].id, fast[i].id);
      }
    }
  }
}

TEST(TokenSampler, GreedyTakesTheLargestLowestIdOnTies) {
  std::vector<float> row = {1, 5, 3, 5, -2};
  TokenSampler s;
  EXPECT_EQ(s.Sample(row.data(), 5, {}, 0.0, 0.9, 1.0), 1);
  EXPECT_EQ(s.Sample(row.data(), 5, {}, 0.05, 0.9, 1.0), 1) << "0.05 is still greedy";
  EXPECT_EQ(ArgMax(row.data(), 5), 1);
}

TEST(TokenSampler, PenaltyLowersRecentTokensOnceAndLeavesTheRowAsItWas) {
  // Token 1 leads by a little; penalised (5/1.5 = 3.33) it falls below token 2 (4).
  std::vector<float> row = {-1, 5, 4, -3};
  const std::vector<float> original = row;
  TokenSampler s;
  const int32_t window[] = {1, 1, 99, -4};  // repeats and out-of-range ids are skipped
  EXPECT_EQ(s.Sample(row.data(), 4, window, 0.0, 0.9, 1.5), 2);
  EXPECT_EQ(row, original);
  // A negative logit is multiplied, so it sinks further: token 3 never wins.
  const int32_t w3[] = {3};
  EXPECT_EQ(s.Sample(row.data(), 4, w3, 0.0, 0.9, 1.5), 1);
  // Penalty 1 or 0 changes nothing.
  EXPECT_EQ(s.Sample(row.data(), 4, window, 0.0, 0.9, 1.0), 1);
  EXPECT_EQ(s.Sample(row.data(), 4, window, 0.0, 0.9, 0.0), 1);
  // A penalty below 1 raises a repeated token.
  const int32_t w2[] = {2};
  EXPECT_EQ(s.Sample(row.data(), 4, w2, 0.0, 0.9, 0.5), 2);
}

TEST(TokenSampler, DrawsOnlyAmongTheTopCandidates) {
  // 200 tokens: a clear leader, a runner-up, and a long tail of weak ones.
  std::vector<float> row(200, -10.0f);
  row[17] = 10.0f;
  row[42] = 9.0f;
  row[150] = 9.0f;
  TokenSampler s;
  int leader = 0;
  for (int i = 0; i < 2000; ++i) {
    int32_t t = s.Sample(row.data(), 200, {}, 0.7, 0.5, 1.0);
    // top-p 0.5: the leader alone holds more than half the mass.
    ASSERT_EQ(t, 17);
    t = s.Sample(row.data(), 200, {}, 0.7, 1.0, 1.0);  // 1.0: no nucleus cut
    ASSERT_TRUE(t == 17 || t == 42 || t == 150 || row[t] == -10.0f);
    leader += t == 17;
  }
  // exp(1/0.7) ≈ 4.2: the leader takes about 68% of draws over both runners-up.
  EXPECT_GT(leader, 1000);
  EXPECT_LT(leader, 1800);
}

TEST(UniformRandom, StaysInRange) {
  for (int i = 0; i < 10000; ++i) {
    double r = UniformRandom();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

}  // namespace
}  // namespace zelto::engine
