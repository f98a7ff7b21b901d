// The engine's own token sampler: repetition penalty, greedy or top-80 with
// temperature and nucleus cut-off, drawn from the process-wide generator.
//
// A TokenSampler keeps its working buffers between tokens, so sampling costs one
// pass over the logit row and no allocation once warm. Not thread-safe: one per
// generation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zelto::engine {

struct logitEntry {
  int32_t id;
  float val;
};

// How many candidates a non-greedy draw chooses among.
inline constexpr int kSampleTopK = 80;

// A uniform draw from [0, 1) of the process-wide generator (seeded once per
// process). Safe for concurrent use.
double UniformRandom();

// Writes the k largest entries of `row` into `out`, largest first; among equal
// logits the lower id comes first. One pass over the row.
void SelectTopK(const float* row, int32_t nVocab, int k, std::vector<logitEntry>* out);

class TokenSampler {
 public:
  // Picks the next token from a logit row of `nVocab` entries. `window` holds the
  // recent generated tokens the repetition penalty looks at. The row is read, and
  // patched only for the duration of the call.
  int32_t Sample(float* row, int32_t nVocab, std::span<const int32_t> window, double temp,
                 double topP, double repeatPenalty);

 private:
  std::vector<logitEntry> top_;
  std::vector<double> probs_;
  std::vector<logitEntry> saved_;  // raw values of penalised ids, restored after
  std::vector<uint8_t> seen_;      // per vocabulary id: already penalised this call
};

// Greedy choice: the largest logit, lowest id on ties.
int32_t ArgMax(const float* row, int32_t nVocab);

}  // namespace zelto::engine
