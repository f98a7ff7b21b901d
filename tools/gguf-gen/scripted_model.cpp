/*
 * Builds a tiny "llama" model that replies a fixed token script. BuildReplyScript tokenizes the
 * reply and rejects scripts a model without memory could not follow. WriteScriptedModel calls
 * PlanSlots to give each script token a one-hot embedding slot and each slot the token it
 * predicts, then writes embedding and output matrices from that plan with zero-weight blocks
 * between them. The embedding and output fillers read the local SlotPlan by reference, so it must
 * live until WriteGguf returns.
 */
#include "scripted_model.h"

#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "gguf_stream_writer.h"

namespace zelto::ggufgen {
namespace {

// Logit given to each predicted token; every other token gets 0.
constexpr float kLogitGap = 40.0f;
// Also written as the rope dimension count.
constexpr int64_t kHeadDim = 16;
// Kept small because the feed-forward weights are all zero.
constexpr int64_t kFeedForward = 32;
constexpr uint32_t kContextLength = 32768;

struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};

// Only newline and the double quote are escaped for error messages; other characters pass through.
std::string Quote(const std::string& piece) {
  std::string out = "\"";
  for (char c : piece) {
    if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

// The embedding slot of every script token and the token each slot predicts.
struct SlotPlan {
  std::map<int32_t, int64_t> slot_of_token;        // absent: default slot 0
  // One token can have several slots: in a cycle, both slot 0 and the last slot predict the first
  // token.
  std::map<int32_t, std::vector<int64_t>> slots_predicting;
  int64_t n_slots = 1;
};

// Needs a non-empty script. For [A, B, End] (no cycle), slot 0 predicts A, A→slot 1 predicts B,
// B→slot 2 predicts End, and n_slots=3. For the cycle [A, B], B→slot 2 predicts A, so
// slots_predicting[A]={0,2}.
SlotPlan PlanSlots(const ReplyScript& script) {
  SlotPlan plan;
  const auto& toks = script.tokens;
  // Slot 0 is shared by every non-script token, including the last prompt token, so it starts the
  // reply.
  plan.slots_predicting[toks[0]].push_back(0);
  // A finished reply's end-of-turn token needs no slot: generation stops there.
  const size_t with_slot = script.cycle ? toks.size() : toks.size() - 1;
  for (size_t i = 0; i < with_slot; i++) {
    const int64_t slot = static_cast<int64_t>(i) + 1;
    plan.slot_of_token[toks[i]] = slot;
    // The modulo only wraps for a cycle, where the last slot leads back to the first token.
    plan.slots_predicting[toks[(i + 1) % toks.size()]].push_back(slot);
  }
  plan.n_slots = static_cast<int64_t>(with_slot) + 1;
  return plan;
}

}  // namespace

// Checks run in order. The EOG check comes before the end marker is appended, because that marker
// is itself an EOG token. The duplicate check comes after, so the marker counts too.
Result<ReplyScript> BuildReplyScript(const Vocab& vocab, const ScriptedVariant& variant,
                                     const std::string& text_override) {
  // An empty override falls back to the variant's reply.
  const std::string& text = text_override.empty() ? variant.reply : text_override;
  ReplyScript script;
  script.cycle = variant.cycle;
  script.tokens = vocab.Tokenize(text);
  if (script.tokens.empty()) return Error("the reply text gives no tokens");
  for (int32_t t : script.tokens) {
    if (vocab.IsEndOfGeneration(t)) {
      return Error("the reply contains the end-of-generation token " + Quote(vocab.Piece(t)));
    }
  }
  if (!script.cycle) {
    std::vector<int32_t> end = vocab.Tokenize(variant.end_marker);
    // The marker must be exactly one token that libllama treats as end of generation.
    if (end.size() != 1 || !vocab.IsEndOfGeneration(end[0])) {
      return Error("this vocabulary has no single end-of-turn token " + Quote(variant.end_marker));
    }
    script.tokens.push_back(end[0]);
  }
  std::set<int32_t> seen;
  for (int32_t t : script.tokens) {
    if (!seen.insert(t).second) {
      return Error("token " + Quote(vocab.Piece(t)) +
                   " occurs twice in the reply; the model can follow each token only once");
    }
  }
  for (const std::string& tail : variant.prompt_tails) {
    std::vector<int32_t> toks = vocab.Tokenize(tail);
    // If a prompt's last token were a script token, it would have its own slot and start the reply
    // from the middle; empty tails are skipped.
    if (!toks.empty() && seen.count(toks.back()) != 0) {
      return Error("the reply contains " + Quote(vocab.Piece(toks.back())) +
                   ", the last token of the generation prompt");
    }
  }
  return script;
}

Result<ScriptedModelInfo> WriteScriptedModel(const Vocab& vocab, const ScriptedVariant& variant,
                                             const ReplyScript& script, const ScriptedShape& shape,
                                             const std::string& path) {
  const int64_t hidden = shape.hidden;
  const SlotPlan plan = PlanSlots(script);
  // One-hot slots need one dimension each; whole heads of 16.
  const int64_t needed = std::max<int64_t>(kHeadDim, (plan.n_slots + kHeadDim - 1) / kHeadDim * kHeadDim);
  // hidden 0 means pick `needed`.
  if (hidden != 0 && (hidden % kHeadDim != 0 || hidden < needed)) {
    return Error("--hidden must be a multiple of 16 and at least " + std::to_string(needed) +
                 " for this reply");
  }
  if (shape.blocks < 1 || shape.blocks > 256) return Error("--blocks must be between 1 and 256");
  const int64_t n_embd = hidden != 0 ? hidden : needed;
  const int64_t n_head = n_embd / kHeadDim;
  const int64_t n_vocab = vocab.size();

  std::unique_ptr<gguf_context, GgufFree> meta(gguf_init_empty());
  gguf_context* m = meta.get();
  gguf_set_val_str(m, "general.architecture", "llama");
  gguf_set_val_str(m, "general.name", ("zelto-test-" + variant.name).c_str());
  gguf_set_val_u32(m, "general.file_type", 1);  // mostly F16
  gguf_set_val_u32(m, "llama.context_length", kContextLength);
  gguf_set_val_u32(m, "llama.embedding_length", static_cast<uint32_t>(n_embd));
  gguf_set_val_u32(m, "llama.block_count", static_cast<uint32_t>(shape.blocks));
  gguf_set_val_u32(m, "llama.feed_forward_length", static_cast<uint32_t>(kFeedForward));
  gguf_set_val_u32(m, "llama.attention.head_count", static_cast<uint32_t>(n_head));
  // As many KV heads as query heads.
  gguf_set_val_u32(m, "llama.attention.head_count_kv", static_cast<uint32_t>(n_head));
  gguf_set_val_u32(m, "llama.rope.dimension_count", static_cast<uint32_t>(kHeadDim));
  gguf_set_val_f32(m, "llama.rope.freq_base", 10000.0f);
  gguf_set_val_f32(m, "llama.attention.layer_norm_rms_epsilon", 1e-6f);
  gguf_set_val_u32(m, "llama.vocab_size", static_cast<uint32_t>(n_vocab));
  vocab.CopyTokenizerKeys(m);
  gguf_set_val_str(m, "tokenizer.chat_template", variant.chat_template.c_str());

  const int64_t d = n_embd;
  auto fill_ones = [d](int64_t, int64_t n_rows, float* out) {
    for (int64_t i = 0; i < n_rows * d; i++) out[i] = 1.0f;
  };
  auto zeros = [](int64_t, int64_t, float*) {};  // rows arrive zero-filled
  // Each token row gets a single 1: at its slot for script tokens, at column 0 for all others.
  // Token A in slot 1 gets 1 at column 1.
  auto embedding = [&plan, d](int64_t first, int64_t n_rows, float* out) {
    for (int64_t r = 0; r < n_rows; r++) {
      auto it = plan.slot_of_token.find(static_cast<int32_t>(first + r));
      out[r * d + (it == plan.slot_of_token.end() ? 0 : it->second)] = 1.0f;
    }
  };
  // The final rms norm turns a one-hot slot into sqrt(n_embd) at that slot.
  const float weight = kLogitGap / std::sqrt(static_cast<float>(n_embd));
  auto output = [&plan, d, weight](int64_t first, int64_t n_rows, float* out) {
    for (int64_t r = 0; r < n_rows; r++) {
      auto it = plan.slots_predicting.find(static_cast<int32_t>(first + r));
      // Tokens nothing predicts keep all-zero rows, so their logit is 0.
      if (it == plan.slots_predicting.end()) continue;
      for (int64_t slot : it->second) out[r * d + slot] = weight;
    }
  };

  // F16 holds the 1.0 entries exactly.
  std::vector<TensorPlan> tensors = {{"token_embd.weight", GGML_TYPE_F16, {d, n_vocab}, embedding}};
  // Zero attention and feed-forward weights add nothing to the residual stream.
  for (int64_t b = 0; b < shape.blocks; b++) {
    const std::string p = "blk." + std::to_string(b) + ".";
    tensors.push_back({p + "attn_norm.weight", GGML_TYPE_F32, {d}, fill_ones});
    tensors.push_back({p + "attn_q.weight", GGML_TYPE_F32, {d, d}, zeros});
    tensors.push_back({p + "attn_k.weight", GGML_TYPE_F32, {d, d}, zeros});
    tensors.push_back({p + "attn_v.weight", GGML_TYPE_F32, {d, d}, zeros});
    tensors.push_back({p + "attn_output.weight", GGML_TYPE_F32, {d, d}, zeros});
    tensors.push_back({p + "ffn_norm.weight", GGML_TYPE_F32, {d}, fill_ones});
    tensors.push_back({p + "ffn_gate.weight", GGML_TYPE_F32, {d, kFeedForward}, zeros});
    tensors.push_back({p + "ffn_up.weight", GGML_TYPE_F32, {d, kFeedForward}, zeros});
    tensors.push_back({p + "ffn_down.weight", GGML_TYPE_F32, {kFeedForward, d}, zeros});
  }
  tensors.push_back({"output_norm.weight", GGML_TYPE_F32, {d}, fill_ones});
  tensors.push_back({"output.weight", GGML_TYPE_F16, {d, n_vocab}, output});
  Status s = WriteGguf(path, m, tensors);
  // Passes the writer's error through as this Result's error.
  if (!s.ok()) return s.error();
  return ScriptedModelInfo{n_embd};
}

}  // namespace zelto::ggufgen
