// A model of realistic shape (a small "qwen2" family member, tied embeddings) with
// seeded random weights, for benchmarks: it loads and runs like a real model of its size
// but replies random tokens.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>

#include "util/error.h"
#include "vocab.h"

namespace zelto::ggufgen {

struct RealisticShape {
  const char* label;  // "0.5B"
  int64_t n_embd;
  int64_t n_layer;
  int64_t n_ff;
  int64_t n_head;
  int64_t n_head_kv;
};

// The preset whose parameter count (with `n_vocab` tokens) is nearest to `params`.
RealisticShape NearestShape(double params, int64_t n_vocab);
int64_t ParameterCount(const RealisticShape& shape, int64_t n_vocab);

// Parses "0.5B", "50M", "500000000"; false when malformed or not positive.
bool ParseParamCount(const std::string& text, double* params);

Status WriteRealisticModel(const Vocab& vocab, const RealisticShape& shape, ggml_type type,
                           uint64_t seed, const std::string& path);

}  // namespace zelto::ggufgen
