/*
 * Picks the next token from a logit row: Sample lowers the logits of recently seen tokens in
 * place, then either takes ArgMax or draws from a temperature softmax over the kSampleTopK entries
 * that SelectTopK returns, optionally cut to a nucleus, and restores the row before returning.
 */
#include "engine/sampler.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

namespace zelto::engine {

// The statics are initialised once per process, and the mutex serialises draws because the
// generator and the distribution both keep state.
double UniformRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  static std::uniform_real_distribution<double> dist(0.0, 1.0);
  std::lock_guard lock(mu);
  return dist(gen);
}

int32_t ArgMax(const float* row, int32_t nVocab) {
  int32_t best = 0;
  for (int32_t i = 1; i < nVocab; ++i) {
    if (row[i] > row[best]) best = i;
  }
  return best;
}

namespace {
// Heap order: the root is the weakest kept entry (smallest logit, then highest id).
inline bool Stronger(const logitEntry& a, const logitEntry& b) {
  return a.val > b.val || (a.val == b.val && a.id < b.id);
}
}  // namespace

void SelectTopK(const float* row, int32_t nVocab, int k, std::vector<logitEntry>* out) {
  out->clear();
  if (k <= 0 || nVocab <= 0) return;
  const int32_t keep = std::min<int32_t>(k, nVocab);
  int32_t i = 0;
  for (; i < keep; ++i) out->push_back({i, row[i]});
  // Example with k=2 and row {3,5,1,5}: the heap starts as ids 0 and 1 with floor 3, id 2 (value
  // 1) is skipped, id 3 (value 5) replaces id 0, and the final sort gives id 1 then id 3.
  std::make_heap(out->begin(), out->end(), Stronger);
  float floor = out->front().val;
  // Ids arrive in increasing order, so an equal logit never beats a kept one.
  for (; i < nVocab; ++i) {
    if (row[i] > floor) {
      std::pop_heap(out->begin(), out->end(), Stronger);
      out->back() = {i, row[i]};
      std::push_heap(out->begin(), out->end(), Stronger);
      floor = out->front().val;
    }
  }
  std::sort(out->begin(), out->end(), Stronger);
}

int32_t TokenSampler::Sample(float* row, int32_t nVocab, std::span<const int32_t> window,
                             double temp, double topP, double repeatPenalty) {
  saved_.clear();
  if (repeatPenalty > 0 && repeatPenalty != 1) {
    if (seen_.size() < static_cast<size_t>(nVocab)) seen_.resize(nVocab, 0);
    const float r = static_cast<float>(repeatPenalty);
    for (int32_t id : window) {
      if (id < 0 || id >= nVocab || seen_[id]) continue;
      seen_[id] = 1;
      saved_.push_back({id, row[id]});
      // Both branches lower the logit: with a penalty of 1.1, 2.2 becomes 2.0 and -1.0 becomes
      // -1.1.
      row[id] = row[id] > 0 ? row[id] / r : row[id] * r;
    }
  }

  int32_t chosen;
  if (temp <= 0.05) {
    chosen = ArgMax(row, nVocab);
  } else {
    SelectTopK(row, nVocab, kSampleTopK, &top_);
    // top_ is sorted strongest first, so subtracting its front keeps every exponent at or below
    // zero.
    const double maxLogit = top_.front().val;
    probs_.resize(top_.size());
    double sum = 0;
    for (size_t i = 0; i < top_.size(); ++i) {
      probs_[i] = std::exp((top_[i].val - maxLogit) / temp);
      sum += probs_[i];
    }
    for (double& p : probs_) p /= sum;
    size_t kept = probs_.size();
    // Example: probabilities 0.5, 0.3 and 0.2 with topP 0.7 keep two entries, renormalised to
    // 0.625 and 0.375.
    if (topP > 0 && topP < 1) {
      double run = 0;
      for (size_t i = 0; i < probs_.size(); ++i) {
        run += probs_[i];
        if (run >= topP) {
          kept = i + 1;
          break;
        }
      }
      double keptSum = 0;
      for (size_t i = 0; i < kept; ++i) keptSum += probs_[i];
      for (size_t i = 0; i < kept; ++i) probs_[i] /= keptSum;
    }
    const double r = UniformRandom();
    chosen = top_.front().id;
    double run = 0;
    for (size_t i = 0; i < kept; ++i) {
      run += probs_[i];
      if (run >= r) {
        chosen = top_[i].id;
        break;
      }
    }
  }

  // Clearing the marks leaves seen_ all zero for the next call.
  for (const auto& s : saved_) {
    row[s.id] = s.val;
    seen_[s.id] = 0;
  }
  return chosen;
}

}  // namespace zelto::engine
