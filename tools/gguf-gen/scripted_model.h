// A tiny "llama" model that replies a fixed token script, whatever the prompt.
//
// One block whose attention and feed-forward weights are all zero passes the residual
// stream through unchanged, so the next token depends only on the current token. Each
// script token gets its own one-hot embedding slot; every other token shares slot 0,
// the default. output.weight makes each slot predict the token that follows it in the
// script (slot 0 predicts the first), with a logit gap of 40 over every other token, so
// the reply is the same even when sampled at a usual temperature.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "variants.h"
#include "vocab.h"

namespace zelto::ggufgen {

struct ReplyScript {
  std::vector<int32_t> tokens;  // when not a cycle, the last one is the end-of-turn token
  bool cycle = false;           // the last token leads back to the first
};

// Tokenizes the reply of `variant` (or `text_override` when not empty) and checks that
// a memoryless model can follow it: no token twice, no end-of-generation token inside
// it, and no token that ends one of the variant's generation prompts.
Result<ReplyScript> BuildReplyScript(const Vocab& vocab, const ScriptedVariant& variant,
                                     const std::string& text_override);

struct ScriptedModelInfo {
  int64_t n_embd = 0;
};

// Size knobs that leave the reply unchanged.
struct ScriptedShape {
  // Embedding size: 0 picks the smallest that fits the script (16 or more); a larger one
  // only makes the file bigger, for tests that need a large model file.
  int64_t hidden = 0;
  // Pass-through blocks, all alike, for tests that place layers on a device.
  int64_t blocks = 1;
};

Result<ScriptedModelInfo> WriteScriptedModel(const Vocab& vocab, const ScriptedVariant& variant,
                                             const ReplyScript& script, const ScriptedShape& shape,
                                             const std::string& path);

}  // namespace zelto::ggufgen
