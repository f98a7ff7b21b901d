// Proof of a freshly created context (the short-answer check) and the warm-up
// after a load.
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "bridge/log_shim.h"
#include "engine/chat_template.h"
#include "engine/env.h"
#include "engine/monitor_hooks.h"
#include "engine/sampler.h"
#include "engine/text_cleanup.h"
#include "engine/vulkan_backend.h"

namespace zelto::engine {

namespace {

// The question used in the chat message; the fallback prompt on the next line repeats it.
constexpr char kCheckQuestion[] = "Reply with the word OK only.";
// Used only when the model is not Gemma 4 and applying its chat template gave no prompt.
constexpr char kFallbackCheckPrompt[] =
    "<|im_start|>user\nReply with the word OK only.<|im_end|>\n<|im_start|>assistant\n";
constexpr int kCheckMaxTokens = 96;
// The error text in verifyShortAnswerLocked says "90s", so it must change along with this value.
constexpr auto kCheckDeadline = std::chrono::seconds(90);

// Anything up to 120 bytes comes back unchanged. A 200-byte string keeps its first 120 bytes and
// gains an ellipsis.
std::string CutForMessage(const std::string& s) {
  if (s.size() <= 120) return s;
  return s.substr(0, 120) + "…";
}

}  // namespace

// The prompt is built under a shared stateMu_ lock, and the prediction then runs without that
// lock. The result is ok only when the cleaned, split answer passes ShortAnswerOK.
Status VulkanBackend::verifyShortAnswerLocked() {
  std::string prompt;
  bool thinks = false;
  uint32_t ctxSize = 0;
  {
    std::shared_lock l(stateMu_);
    const std::vector<bridge::ChatMessage> question{{"user", kCheckQuestion}};
    const bool gemma4 = IsGemma4ChatTemplate(chatTmpl_);
    if (gemma4) {
      prompt = FormatGemma4Chat(question, true, false);
    } else if (auto t = bridge::ApplyChatTemplate(*lib_, chatTmpl_, question, true)) {
      prompt = *t;
    }
    // This covers a template that produced nothing, whether because applying it failed or because
    // it returned an empty string.
    if (prompt.empty()) prompt = gemma4 ? FormatGemma4Chat(question, true, false) : kFallbackCheckPrompt;
    thinks = chatTmpl_.find("<think>") != std::string::npos;
    ctxSize = nCtxSize_;
  }
  // An empty reasoning block is appended when the template mentions <think>, so the model's output
  // starts after a closed block.
  if (thinks) prompt += "<think>\n\n</think>\n\n";

  // The check gives up at its deadline, or as soon as someone cancels the load.
  CancelToken cancel;
  // The flag is shared so the probe and this function see the same value. A stop caused by the
  // deadline can then be reported as a timeout rather than as the prediction's own error.
  auto deadlinePassed = std::make_shared<std::atomic<bool>>(false);
  const auto deadline = std::chrono::steady_clock::now() + kCheckDeadline;
  cancel.SetProbe([deadline, deadlinePassed] {
    if (std::chrono::steady_clock::now() >= deadline) {
      deadlinePassed->store(true);
      return true;
    }
    return hooks::LoadCancelled();
  });
  SamplerParams params;
  // By the SamplerParams rules, a temperature of 0.05 counts as greedy, and a repeat penalty of
  // 1.0 is not applied.
  params.Temp = 0.05;
  params.TopP = 0.9;
  params.RepeatPenalty = 1.0;
  params.RepeatLastN = 0;
  Prediction out = PredictWith(cancel, prompt, kCheckMaxTokens, params);
  if (!out.status) {
    if (deadlinePassed->load()) return Error("verify: no answer within 90s");
    return out.status;
  }

  const std::string cleaned = cleanOutput(out.text);
  CompletionSplit split = SplitCompletionAnswer(cleaned);
  // A reply that is still inside its reasoning block fails even when some answer text was split
  // off.
  if (split.unterminated) return Error("verify: ended inside reasoning block");
  if (ShortAnswerOK(split.answer)) {
    bridge::Logf("zelto/engine: context {} passed short-answer check (answer {})", ctxSize,
                 bridge::Quote(TrimSpace(split.answer)));
    return Status();
  }
  // The error quotes the parsed answer and up to 120 bytes of the trimmed raw output, so a failed
  // check can be diagnosed from the log.
  return Error(fmt::format("verify: bad answer {} (raw {})", bridge::Quote(split.answer),
                           bridge::Quote(CutForMessage(std::string(TrimSpace(cleaned))))));
}

// This can be switched off with ZELTO_INFERENCE_WARMUP. It takes stateMu_ shared and then genMu_,
// prefills "." and decodes one greedy token. Every path past tokenizing ends by clearing the
// memory and cachedPrompt_, so no stale prompt cache survives.
void VulkanBackend::WarmupAfterLoad() {
  if (!SwitchOnUnlessOff("ZELTO_INFERENCE_WARMUP")) return;
  std::shared_lock state(stateMu_);
  std::lock_guard gen(genMu_);
  if (!loaded_) return;
  auto tokens = tokenizeLocked(".");
  if (!tokens || tokens->empty()) {
    bridge::Logf("zelto/engine: inference warmup skipped: {}",
                 tokens ? std::string("no tokens") : tokens.error().message());
    return;
  }
  // Clearing first means the prefill starts at position 0 in an empty memory.
  invalidatePromptCacheLocked();
  PrefillResult pre = chunkedPrefill(*tokens, 0);
  if (pre.status != 0) {
    bridge::Logf("zelto/engine: inference warmup prefill failed rc={}", pre.status);
    invalidatePromptCacheLocked();
    return;
  }
  // These are the logits of the last token in the final prefill batch.
  float* row = lib_->GetLogitsIth(rawCtx_, pre.lastBatchLen - 1);
  if (row == nullptr) {
    bridge::Logf("zelto/engine: inference warmup: no logits");
    invalidatePromptCacheLocked();
    return;
  }
  int32_t next = ArgMax(row, lib_->NVocab(vocab()));
  // The decoded token goes at the position right after the prompt. If "." is one token, it goes at
  // position 1.
  int32_t rc = decodeOne(next, static_cast<int32_t>(tokens->size()));
  if (rc != 0) bridge::Logf("zelto/engine: inference warmup decode failed rc={}", rc);
  invalidatePromptCacheLocked();
  bridge::Logf("zelto/engine: inference warmup done (KV and prompt cache cleared)");
}

}  // namespace zelto::engine
