// The sampler on a 152k-entry logit row (the size of a common vocabulary): the
// one-pass candidate selection against the 80-pass selection it replaced, and the
// whole per-token sample. Run: build/bin/sampler_bench
// The "ratio" counter of BM_SelectLiteral80Pass is its time over the one-pass
// selection's time, both measured in this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <random>
#include <vector>

#include "engine/sampler.h"

namespace {

using zelto::engine::logitEntry;

constexpr int32_t kVocab = 151936;

std::vector<float> MakeRow() {
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> row(kVocab);
  for (float& v : row) v = d(rng);
  return row;
}

// The selection as first written: a working copy of the whole row, then 80
// passes, each finding the largest remaining logit and swapping it forward.
void Literal80Pass(const std::vector<float>& row, std::vector<logitEntry>* work) {
  work->resize(row.size());
  for (int32_t i = 0; i < static_cast<int32_t>(row.size()); ++i) (*work)[i] = {i, row[i]};
  for (int i = 0; i < 80; ++i) {
    int best = i;
    for (size_t j = i + 1; j < work->size(); ++j) {
      if ((*work)[j].val > (*work)[best].val) best = static_cast<int>(j);
    }
    std::swap((*work)[i], (*work)[best]);
  }
  work->resize(80);
}

double SecondsPer(const std::function<void()>& fn, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

void BM_SelectOnePass(benchmark::State& state) {
  auto row = MakeRow();
  std::vector<logitEntry> out;
  for (auto _ : state) {
    zelto::engine::SelectTopK(row.data(), kVocab, zelto::engine::kSampleTopK, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SelectOnePass)->Unit(benchmark::kMicrosecond);

void BM_SelectLiteral80Pass(benchmark::State& state) {
  auto row = MakeRow();
  std::vector<logitEntry> work, out;
  for (auto _ : state) {
    Literal80Pass(row, &work);
    benchmark::DoNotOptimize(work.data());
  }
  // Reference and candidate timed back to back in this run.
  double literal = SecondsPer([&] { Literal80Pass(row, &work); }, 5);
  double onePass = SecondsPer(
      [&] { zelto::engine::SelectTopK(row.data(), kVocab, zelto::engine::kSampleTopK, &out); }, 50);
  state.counters["ratio"] = literal / onePass;
}
BENCHMARK(BM_SelectLiteral80Pass)->Unit(benchmark::kMicrosecond);

// A whole sampled token: penalty over a 64-token window, top-80, temperature,
// nucleus cut-off and the draw.
void BM_SampleToken(benchmark::State& state) {
  auto row = MakeRow();
  std::vector<int32_t> window(64);
  for (int i = 0; i < 64; ++i) window[i] = i * 997 % kVocab;
  zelto::engine::TokenSampler sampler;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sampler.Sample(row.data(), kVocab, window, 0.7, 0.9, 1.1));
  }
}
BENCHMARK(BM_SampleToken)->Unit(benchmark::kMicrosecond);

void BM_GreedyToken(benchmark::State& state) {
  auto row = MakeRow();
  zelto::engine::TokenSampler sampler;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sampler.Sample(row.data(), kVocab, {}, 0.0, 0.9, 1.0));
  }
}
BENCHMARK(BM_GreedyToken)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
