/*
 * Builds a benchmark GGUF model file of realistic size with seeded random weights. ParseParamCount
 * turns a size such as "0.5B" into a number, NearestShape picks the preset whose ParameterCount is
 * closest to it, and WriteRealisticModel fills the metadata and lists every tensor with a row
 * filler. WriteGguf then calls those fillers to produce the data. Each random tensor takes a
 * generator keyed on the seed and on its position in the tensor list, so the push order decides
 * which values each tensor gets.
 */
#include "realistic_model.h"

#include <gguf.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "gguf_stream_writer.h"
#include "variants.h"

namespace zelto::ggufgen {
namespace {

// Shapes of the family the benchmarks imitate; head size 64, two key/value heads.
constexpr RealisticShape kShapes[] = {
    {"0.05B", 256, 4, 1024, 4, 2},
    {"0.1B", 512, 8, 2048, 8, 2},
    {"0.5B", 896, 24, 4864, 14, 2},
    {"1.5B", 1536, 28, 8960, 12, 2},
    {"3B", 2048, 36, 11008, 16, 2},
};

// Deleter that lets a unique_ptr free the gguf context on every return path.
struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};

// Uniform values of standard deviation `stddev`, from a generator seeded per tensor so a
// tensor's values do not depend on the ones written before it.
RowFiller Random(uint64_t seed, uint64_t tensor_index, int64_t row_len, float stddev) {
  // The lambda holds the generator through a shared_ptr, so every copy of the filler continues one
  // stream instead of restarting it.
  auto rng = std::make_shared<std::mt19937_64>(seed * 0x9E3779B97F4A7C15ull + tensor_index);
  // A uniform distribution on [-a, a] has standard deviation a/sqrt(3), so a = stddev*sqrt(3); for
  // example, 0.02 gives a ≈ 0.0346.
  const double half_width = stddev * std::sqrt(3.0);
  // The first-row argument is ignored: values follow the order of calls, not row positions.
  return [rng, row_len, half_width](int64_t, int64_t n_rows, float* out) {
    constexpr double kScale = 1.0 / 9007199254740992.0;  // 2^-53
    for (int64_t i = 0; i < n_rows * row_len; i++) {
      // The top 53 bits times 2^-53 give a double in [0, 1) that represents each step exactly.
      double u = static_cast<double>((*rng)() >> 11) * kScale;  // [0, 1)
      out[i] = static_cast<float>((2.0 * u - 1.0) * half_width);
    }
  };
}

// Used for norm weights, so every norm starts as a plain rescale by 1.
RowFiller Ones(int64_t row_len) {
  return [row_len](int64_t, int64_t n_rows, float* out) {
    for (int64_t i = 0; i < n_rows * row_len; i++) out[i] = 1.0f;
  };
}

}  // namespace

// Counts exactly what WriteRealisticModel writes: per layer, q and output (2·d²), k and v
// (2·d·kv), gate/up/down (3·d·ff), the q bias (d), the k and v biases (2·kv) and two norms (2·d).
// One embedding is shared with the output (tied), and there is the final norm. For 0.05B, d=256
// and kv=128 give 984064 per layer, 3936256 for the 4 layers, plus 256·n_vocab+256.
int64_t ParameterCount(const RealisticShape& s, int64_t n_vocab) {
  const int64_t head_dim = s.n_embd / s.n_head;
  const int64_t kv = head_dim * s.n_head_kv;
  const int64_t per_layer = 2 * s.n_embd * s.n_embd + 2 * s.n_embd * kv + 3 * s.n_embd * s.n_ff +
                            s.n_embd + 2 * kv + 2 * s.n_embd;
  return n_vocab * s.n_embd + s.n_layer * per_layer + s.n_embd;
}

// Distance is |log(count/params)|, so twice too big weighs the same as twice too small. The strict
// < keeps the earlier preset on ties. params must be positive, which ParseParamCount ensures.
RealisticShape NearestShape(double params, int64_t n_vocab) {
  const RealisticShape* best = &kShapes[0];
  double best_distance = 1e300;
  for (const RealisticShape& s : kShapes) {
    double distance = std::fabs(std::log(static_cast<double>(ParameterCount(s, n_vocab)) / params));
    if (distance < best_distance) {
      best_distance = distance;
      best = &s;
    }
  }
  return *best;
}

// strtod reads the leading number and the rest must be empty, B/b or M/m; "0.5B" gives 5e8. With
// no digits the whole text becomes the suffix; "B" alone parses to 0 and is rejected below.
bool ParseParamCount(const std::string& text, double* params) {
  if (text.empty()) return false;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  std::string suffix(end);
  if (suffix == "B" || suffix == "b") value *= 1e9;
  else if (suffix == "M" || suffix == "m") value *= 1e6;
  else if (!suffix.empty()) return false;
  // !(value > 0) also rejects NaN; isfinite rejects overflow such as "1e400".
  if (!(value > 0) || !std::isfinite(value)) return false;
  *params = value;
  return true;
}

Status WriteRealisticModel(const Vocab& vocab, const RealisticShape& shape, ggml_type type,
                           uint64_t seed, const std::string& path) {
  const int64_t d = shape.n_embd;
  // Dividing first gives the integer head size, which is then scaled by the KV head count.
  const int64_t kv = d / shape.n_head * shape.n_head_kv;
  const int64_t ff = shape.n_ff;
  const int64_t n_vocab = vocab.size();

  std::unique_ptr<gguf_context, GgufFree> meta(gguf_init_empty());
  gguf_context* m = meta.get();
  gguf_set_val_str(m, "general.architecture", "qwen2");
  gguf_set_val_str(m, "general.name", (std::string("zelto-bench-") + shape.label).c_str());
  gguf_set_val_str(m, "general.size_label", shape.label);
  // 7 goes with Q8_0 matrices; any other type writes 1.
  gguf_set_val_u32(m, "general.file_type", type == GGML_TYPE_Q8_0 ? 7 : 1);
  gguf_set_val_u32(m, "qwen2.context_length", 32768);
  gguf_set_val_u32(m, "qwen2.embedding_length", static_cast<uint32_t>(d));
  gguf_set_val_u32(m, "qwen2.block_count", static_cast<uint32_t>(shape.n_layer));
  gguf_set_val_u32(m, "qwen2.feed_forward_length", static_cast<uint32_t>(ff));
  gguf_set_val_u32(m, "qwen2.attention.head_count", static_cast<uint32_t>(shape.n_head));
  gguf_set_val_u32(m, "qwen2.attention.head_count_kv", static_cast<uint32_t>(shape.n_head_kv));
  gguf_set_val_f32(m, "qwen2.rope.freq_base", 1000000.0f);
  gguf_set_val_f32(m, "qwen2.attention.layer_norm_rms_epsilon", 1e-6f);
  gguf_set_val_u32(m, "general.quantization_version", 2);
  // CopyTokenizerKeys leaves out the vocabulary's own chat template, so the one set next is the
  // only one.
  vocab.CopyTokenizerKeys(m);
  gguf_set_val_str(m, "tokenizer.chat_template", kChatMlTemplate);

  // Only matrix and vec_random advance index; vec_ones does not, so adding or moving a norm leaves
  // the random tensors' values unchanged.
  std::vector<TensorPlan> tensors;
  uint64_t index = 0;
  // Shapes are {row length, row count}.
  auto matrix = [&](std::string name, int64_t cols, int64_t rows) {
    tensors.push_back({std::move(name), type, {cols, rows}, Random(seed, index++, cols, 0.02f)});
  };
  auto vec_random = [&](std::string name, int64_t n) {
    tensors.push_back({std::move(name), GGML_TYPE_F32, {n}, Random(seed, index++, n, 0.02f)});
  };
  auto vec_ones = [&](std::string name, int64_t n) {
    tensors.push_back({std::move(name), GGML_TYPE_F32, {n}, Ones(n)});
  };

  matrix("token_embd.weight", d, n_vocab);  // tied: also the output projection
  for (int64_t l = 0; l < shape.n_layer; l++) {
    const std::string p = "blk." + std::to_string(l) + ".";
    vec_ones(p + "attn_norm.weight", d);
    matrix(p + "attn_q.weight", d, d);
    vec_random(p + "attn_q.bias", d);
    matrix(p + "attn_k.weight", d, kv);
    vec_random(p + "attn_k.bias", kv);
    matrix(p + "attn_v.weight", d, kv);
    vec_random(p + "attn_v.bias", kv);
    matrix(p + "attn_output.weight", d, d);
    vec_ones(p + "ffn_norm.weight", d);
    matrix(p + "ffn_gate.weight", d, ff);
    matrix(p + "ffn_up.weight", d, ff);
    // Rows of length ff, d of them: the transpose of the gate and up shapes.
    matrix(p + "ffn_down.weight", ff, d);
  }
  vec_ones("output_norm.weight", d);
  // `meta` still owns the metadata here and frees it on return.
  return WriteGguf(path, m, tensors);
}

}  // namespace zelto::ggufgen
