// The generation loop of VulkanBackend: tokenizing, chunked prefill, the token
// loop with stop detection, and the output stream.
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "bridge/log_shim.h"
#include "engine/grammar_chain.h"
#include "engine/monitor_hooks.h"
#include "engine/piece_channel.h"
#include "engine/sampler.h"
#include "engine/text_cleanup.h"
#include "engine/vulkan_backend.h"

namespace zelto::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the monotonic clock, fed to the live timing hooks.
double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Stop strings longer than this can never match. Shorter ones are found even when their bytes
// arrive spread over several tokens.
constexpr size_t kStopTailBytes = 32;
// How often a generation waiting for its turn checks whether it was cancelled.
constexpr std::chrono::milliseconds kTurnPoll{25};

// A batch record and the arrays it points to, all owned here and kept in place
// until the decode call that receives `batch` returns.
class BatchState {
 public:
  // Every array is sized for the largest chunk. Each entry's seq-id pointer aims at this object's
  // own seqZero_, so every token is in sequence 0, and the object must stay where it was built
  // while a batch from it is in use.
  explicit BatchState(size_t capacity)
      : token_(capacity), pos_(capacity), nSeqId_(capacity, 1), seqIds_(capacity, &seqZero_),
        logits_(capacity) {}

  // Fills the batch with `tokens` at positions first, first+1, ...; only the last
  // token asks for logits, and only when `logitsForLast` is set.
  llama_batch& Fill(const int32_t* tokens, size_t n, int32_t first, bool logitsForLast) {
    // n must not exceed the capacity given to the constructor, because the arrays are never grown.
    for (size_t i = 0; i < n; ++i) {
      token_[i] = tokens[i];
      pos_[i] = first + static_cast<int32_t>(i);
      logits_[i] = 0;
    }
    // For example, a 512-token chunk at first 1024 with logitsForLast set asks for logits only at
    // index 511 (position 1535). That is the row the token loop reads first.
    if (logitsForLast && n > 0) logits_[n - 1] = 1;
    // Resetting first leaves every field not assigned below, such as the embedding pointer,
    // zeroed, so the library takes its input from the token array.
    batch_ = llama_batch{};
    batch_.n_tokens = static_cast<int32_t>(n);
    batch_.token = token_.data();
    batch_.pos = pos_.data();
    batch_.n_seq_id = nSeqId_.data();
    batch_.seq_id = seqIds_.data();
    batch_.logits = logits_.data();
    return batch_;
  }

 private:
  llama_seq_id seqZero_ = 0;
  std::vector<llama_token> token_;
  std::vector<llama_pos> pos_;
  std::vector<int32_t> nSeqId_;
  std::vector<llama_seq_id*> seqIds_;
  std::vector<int8_t> logits_;
  llama_batch batch_{};
};

}  // namespace

// Everything one request needs on its worker thread. It is moved into the thread and owned there
// until runGeneration returns.
struct VulkanBackend::Generation {
  CancelToken cancel;
  std::vector<int32_t> prompt;
  int maxNewTokens = 0;
  SamplerParams params;
  // Shared with the PieceStream handed back to the caller, so neither the reader nor the worker
  // depends on the other's lifetime.
  std::shared_ptr<PieceChannel> out;
  Clock::time_point start;
};

// stateMu_ is held shared for the call because tokenizeLocked expects it held.
Result<std::vector<int32_t>> VulkanBackend::Tokenize(const std::string& text) {
  std::shared_lock l(stateMu_);
  return tokenizeLocked(text);
}

Result<std::vector<int32_t>> VulkanBackend::tokenizeLocked(const std::string& text) {
  if (!loaded_) return ErrModelNotLoaded;
  if (text.empty()) return std::vector<int32_t>{};
  // Guards the int32 casts below: the text size plus 16 spare slots must fit the library's 32-bit
  // counts.
  if (text.size() > static_cast<size_t>(INT32_MAX - 16)) {
    return Error("zelto/engine: tokenize error code -1");
  }
  // One slot per byte of text plus 16 spare slots. A negative return from the library is reported
  // as an error below.
  std::vector<int32_t> tokens(text.size() + 16);
  int32_t n = lib_->Tokenize(vocab(), text.data(), static_cast<int32_t>(text.size()),
                             tokens.data(), static_cast<int32_t>(tokens.size()), true, true);
  if (n < 0) return Error(fmt::format("zelto/engine: tokenize error code {}", n));
  // n is the number of tokens actually written, so the vector shrinks to it.
  tokens.resize(n);
  return tokens;
}

Result<PieceStream> VulkanBackend::GenerateWithInfo(const CancelToken& cancel,
                                                    std::vector<int32_t> tokens,
                                                    int maxNewTokens,
                                                    const SamplerParams& params,
                                                    GenInfo* info) {
  // A limit of zero or below means the backend's default, maxNewTokens_.
  if (maxNewTokens < 1) maxNewTokens = maxNewTokens_;
  // On success this shared hold is not released here. The worker thread releases it when it
  // finishes, so the model stays loaded for the whole generation, and every early return below
  // must release it itself.
  stateMu_.lock_shared();
  if (!loaded_) {
    stateMu_.unlock_shared();
    return ErrModelNotLoaded;
  }
  if (tokens.empty()) {
    stateMu_.unlock_shared();
    return Error("zelto/engine: Generate called with empty token slice");
  }
  auto g = std::make_unique<Generation>();
  g->cancel = cancel;
  g->prompt = std::move(tokens);
  g->maxNewTokens = maxNewTokens;
  g->params = params;
  g->out = std::make_shared<PieceChannel>(info);
  g->start = Clock::now();
  setLastGenErr(std::nullopt);
  // The live monitor is given 8192 as the context size when none was configured.
  hooks::LiveGenBegin(static_cast<int>(g->prompt.size()),
                      static_cast<int>(nCtxSize_ != 0 ? nCtxSize_ : 8192));
  PieceStream stream(g->out);
  try {
    // The task owns the shared hold from here and releases it when it ends.
    std::thread([self = shared_from_this(), gen = std::move(g)]() mutable {
      self->runGeneration(std::move(gen));
    }).detach();
  } catch (const std::system_error& e) {
    // The thread never started, so the hold it would have released is released here instead.
    stateMu_.unlock_shared();
    return Error(std::string("zelto/engine: cannot start generation: ") + e.what());
  }
  return stream;
}

// Runs on its own thread with stateMu_ already held shared. It waits on genMu_ so that one
// generation at a time uses the context. Every path closes the output channel and releases the
// shared hold before returning.
void VulkanBackend::runGeneration(std::unique_ptr<Generation> g) {
  const int promptLen = static_cast<int>(g->prompt.size());
  // The finish reason stays "length" unless an end token or a stop string sets "stop".
  // Cancellation and errors leave it unchanged.
  GenInfo info{promptLen, 0, "length"};
  std::optional<Error> endErr;

  // Wait for the context; a request cancelled while it waits ends untouched.
  while (!genMu_.try_lock_for(kTurnPoll)) {
    // A request that was cancelled, or whose reader left, while waiting closes its channel without
    // touching the cache.
    if (g->cancel.Cancelled() || g->out->ReaderGone()) {
      g->out->Close(info);
      stateMu_.unlock_shared();
      return;
    }
  }

  // Holds the tokens sampled so far. An end token, or a token whose text completes a stop string,
  // is pushed and then popped, so neither counts in CompletionTokens nor is decoded.
  std::vector<int32_t> generated;
  bool prefillOk = false;
  SamplerChain chain;
  // The do-while(false) lets each failure break out to the single cleanup sequence after the loop.
  do {
    // The number of leading prompt tokens already in the cache that are kept; prefill starts after
    // them.
    const size_t reused = beginPromptReuseLocked(g->prompt, g->params.Grammar.empty());
    const int32_t nCtx = static_cast<int32_t>(lib_->NCtx(rawCtx_));
    const llama_vocab* voc = vocab();
    const int32_t nVocab = lib_->NVocab(voc);
    const int32_t eos = lib_->TokenEOS(voc);
    const int32_t eot = lib_->TokenEOT ? lib_->TokenEOT(voc) : -1;
    // Generation stops at the prompt length plus the limit, capped at the context size. For
    // example, a 100-token prompt with limit 512 in a 4096 context stops at position 612. The sum
    // is done in int64 so that a huge limit cannot overflow.
    const int32_t stopPos =
        g->maxNewTokens < 1 ? nCtx : std::min<int64_t>(int64_t{g->maxNewTokens} + promptLen, nCtx);

    PrefillResult pre = chunkedPrefill(g->prompt, reused);
    hooks::LiveGenAfterPrefill(promptLen, SecondsSince(g->start));
    if (pre.status != 0) {
      if (bridge::IsOOMResult(pre.status)) {
        bridge::Logf("zelto/engine: GPU OOM during prefill (rc={})", pre.status);
        endErr = ErrGPUOutOfMemory;
      } else {
        endErr = Error(fmt::format("zelto/engine: prefill failed rc={}", pre.status));
      }
      // A failed prefill may leave the cache partly filled. Clearing it and forgetting the cached
      // prompt makes the next request prefill from scratch, and prefillOk stays false, so no trim
      // is done.
      clearMemory();
      cachedPrompt_.clear();
      break;
    }
    prefillOk = true;
    // Recorded so the next request can reuse the matching prefix. The generated tokens are trimmed
    // off at the end, so the cache matches this record.
    cachedPrompt_ = g->prompt;
    const auto stops = StopStringsFor(chatTmpl_);
    bridge::Logf("engine: generate: prefill ok, nTokens={} nVocab={} stopPos={}", promptLen,
                 nVocab, stopPos);

    // With a grammar, the library's sampler chain picks every token and the repeat penalty is
    // never applied. Without one, the local TokenSampler samples from the raw logits row.
    if (!g->params.Grammar.empty()) {
      auto c = newGrammarSamplerChain(*lib_, voc, g->params.Grammar, g->params.Temp,
                                      g->params.TopP);
      if (!c) {
        endErr = c.error();
        break;
      }
      chain = std::move(*c);
    }

    TokenSampler sampler;
    std::string piece(32, '\0');
    std::string tail;
    tail.reserve(kStopTailBytes + 64);
    bool firstPieceOut = false;
    Clock::time_point firstPieceAt;
    // Prefill asked for logits only for the final token of its last batch, at index
    // lastBatchLen-1. For example, a 700-token prompt decoded in 512-token chunks ends with a
    // 188-token batch, giving index 187. After each single-token decode the row is at index 0.
    int32_t logitsIdx = pre.lastBatchLen - 1;
    // The position for the next decoded token, which continues right after the prompt.
    int32_t pos = promptLen;
    auto isEnd = [&](int32_t t) {
      // TokenIsEOG is used only when the library provides it. EOS is always checked, and EOT only
      // when a value was obtained; without the function EOT is -1.
      return (lib_->TokenIsEOG && lib_->TokenIsEOG(voc, t)) || t == eos || (eot >= 0 && t == eot);
    };

    // Emits one token's text; false means the generation ends here.
    auto emit = [&](int32_t token) -> bool {
      // A negative result means the buffer was too small, and its magnitude is the size needed.
      // The buffer is grown once and stays grown for later tokens.
      int32_t n = lib_->TokenToPiece(voc, token, piece.data(), static_cast<int32_t>(piece.size()),
                                     0, false);
      if (n < 0) {
        piece.resize(static_cast<size_t>(-n) + 1);
        n = lib_->TokenToPiece(voc, token, piece.data(), static_cast<int32_t>(piece.size()), 0,
                               false);
      }
      // A token with no text, or one that fails again after growing, is skipped without ending
      // generation. It is still counted and decoded.
      if (n <= 0) return true;
      std::string_view text(piece.data(), static_cast<size_t>(n));
      const int count = static_cast<int>(generated.size());
      if (!firstPieceOut) {
        firstPieceOut = true;
        firstPieceAt = Clock::now();
        hooks::LiveGenFirstToken(SecondsSince(g->start));
      }
      hooks::LiveGenTick(count, SecondsSince(firstPieceAt));
      hooks::LiveSetContextUsed(promptLen + count);
      tail.append(text);
      // Only the last kStopTailBytes bytes are kept, so a stop string that spans several tokens
      // still matches once its final byte arrives.
      if (tail.size() > kStopTailBytes) tail.erase(0, tail.size() - kStopTailBytes);
      // A stop string is checked before the piece is sent. The text of the completing token is
      // therefore never delivered, but earlier tokens that began the stop string were already
      // sent.
      for (std::string_view stop : stops) {
        if (tail.find(stop) != std::string::npos) {
          bridge::Logf("engine: generate: stop {} at pos={} (generated {} tokens)",
                       bridge::Quote(stop), pos, pos - promptLen);
          info.FinishReason = "stop";
          return false;
        }
      }
      // When Send returns false, the caller pops the token and the loop ends with the finish
      // reason unchanged.
      return g->out->Send(text, g->cancel);
    };

    while (pos < stopPos) {
      // Checked before every token, so a cancellation takes effect within one decode step.
      if (g->cancel.Cancelled() || g->out->ReaderGone()) break;
      float* row = lib_->GetLogitsIth(rawCtx_, logitsIdx);
      // With no logits row there is nothing to sample; the loop ends without setting an error.
      if (row == nullptr) break;
      int32_t token;
      if (chain.get() != nullptr) {
        token = lib_->SamplerSample(chain.get(), rawCtx_, -1);
      } else {
        size_t n = generated.size();
        // The repeat window is the last RepeatLastN generated tokens, or all of them when
        // RepeatLastN is negative or not smaller than the count. For example, with 10 generated
        // and RepeatLastN 4, tokens 6 to 9 are passed, and RepeatLastN 0 passes none.
        size_t w = (g->params.RepeatLastN < 0 || static_cast<size_t>(g->params.RepeatLastN) >= n)
                       ? n
                       : static_cast<size_t>(g->params.RepeatLastN);
        token = sampler.Sample(row, nVocab, std::span(generated).subspan(n - w), g->params.Temp,
                               g->params.TopP, g->params.RepeatPenalty);
      }
      generated.push_back(token);
      // An end token is neither emitted nor decoded, so it never enters the cache.
      if (isEnd(token)) {
        generated.pop_back();
        info.FinishReason = "stop";
        break;
      }
      if (!emit(token)) {
        generated.pop_back();
        break;
      }
      // Decoding the emitted token extends the cache and yields the logits for the next step at
      // index 0.
      int32_t rc = decodeOne(token, pos);
      if (rc == 0) {
        ++pos;
        if (firstPieceOut) {
          hooks::LiveGenTick(static_cast<int>(generated.size()), SecondsSince(firstPieceAt));
          hooks::LiveSetContextUsed(promptLen + static_cast<int>(generated.size()));
        }
        logitsIdx = 0;
        continue;
      }
      endErr = bridge::IsOOMResult(rc)
                   ? ErrGPUOutOfMemory
                   : Error(fmt::format("zelto/engine: decode failed rc={}", rc));
      break;
    }
  } while (false);

  hooks::LiveGenEnd(promptLen, static_cast<int>(generated.size()));
  // After a successful prefill the cache holds the prompt plus the generated tokens. Trimming back
  // to promptLen keeps it matching cachedPrompt_.
  if (prefillOk) trimCacheToPromptLocked(promptLen);
  chain.reset();
  if (endErr) setLastGenErr(*endErr);
  // The context is freed for the next waiting generation before the reader learns that the stream
  // has ended.
  genMu_.unlock();
  info.CompletionTokens = static_cast<int>(generated.size());
  g->out->Close(info, endErr ? Status(*endErr) : Status());
  // The last step releases the shared hold taken in GenerateWithInfo.
  stateMu_.unlock_shared();
}

// Builds a one-token batch in sequence 0 that requests its logits. The batch points at locals,
// which live until Decode returns.
int32_t VulkanBackend::decodeOne(int32_t token, int32_t pos) {
  llama_token tok = token;
  llama_pos p = pos;
  int32_t nSeq = 1;
  llama_seq_id seq = 0;
  llama_seq_id* seqs = &seq;
  int8_t wantLogits = 1;
  llama_batch batch{};
  batch.n_tokens = 1;
  batch.token = &tok;
  batch.pos = &p;
  batch.n_seq_id = &nSeq;
  batch.seq_id = &seqs;
  batch.logits = &wantLogits;
  return lib_->Decode(rawCtx_, batch);
}

// Decodes prompt[reused..] in chunks, asking for logits only on the final token. It returns the
// decode status together with the length of the last chunk decoded, or the length of the failing
// chunk on error.
VulkanBackend::PrefillResult VulkanBackend::chunkedPrefill(const std::vector<int32_t>& prompt,
                                                           size_t reused) {
  const size_t n = prompt.size();
  // This is the whole-prompt cache hit, for example an identical 200-token prompt. The entry at
  // position 199 is removed and decoded again, which gives lastBatchLen 1 and logits index 0.
  if (reused >= 1 && reused >= n) {
    if (n == 0) return {0, 0};
    // Everything is cached, but the sampler needs the last token's logits: drop its
    // entry and decode it again.
    if (lib_->MemorySeqRm) {
      if (llama_memory_t mem = memoryHandle()) {
        lib_->MemorySeqRm(mem, 0, static_cast<llama_pos>(n - 1), -1);
      }
    }
    prefillDecoded_ += 1;
    return {decodeOne(prompt[n - 1], static_cast<int32_t>(n - 1)), 1};
  }
  // The chunk size is the library's default n_batch, or 512 when that reports 0. For example, 1300
  // new tokens are decoded as 512, 512 and 276.
  size_t chunk = bridge::ContextDefaultParams(*lib_, 0, 1).n_batch;
  if (chunk == 0) chunk = 512;
  // Sized for the first chunk, which is the largest because only the final chunk can be shorter.
  BatchState batch(std::min(chunk, n - reused));
  int32_t lastLen = 0;
  for (size_t off = reused; off < n; off += chunk) {
    size_t len = std::min(chunk, n - off);
    bool last = off + len == n;
    int32_t rc = lib_->Decode(
        rawCtx_, batch.Fill(prompt.data() + off, len, static_cast<int32_t>(off), last));
    // A failing chunk stops prefill at once. Tokens decoded before it stay in the cache until the
    // caller clears it.
    if (rc != 0) return {rc, static_cast<int32_t>(len)};
    // Counts every token actually prefilled, including the single re-decoded one in the cache-hit
    // case.
    prefillDecoded_ += len;
    lastLen = static_cast<int32_t>(len);
  }
  return {0, lastLen};
}

// Runs a whole generation synchronously: tokenize, stream, read everything, then clean the text.
Prediction VulkanBackend::PredictWith(const CancelToken& cancel, const std::string& prompt,
                                      int maxNewTokens, const SamplerParams& params) {
  auto tokens = Tokenize(prompt);
  if (!tokens) return {"", tokens.error()};
  auto stream = GenerateWithInfo(cancel, std::move(*tokens), maxNewTokens, params, nullptr);
  if (!stream) return {"", stream.error()};
  std::string text = stream->ReadAll();
  // An error at the end of the stream discards any partial text.
  if (Status end = stream->status(); !end) return {"", end};
  Prediction p{cleanOutput(std::move(text)), Status()};
  // A cancelled generation still returns the cleaned text produced so far, together with the
  // cancelled error.
  if (cancel.Cancelled()) p.status = ErrGenerationCancelled;
  return p;
}

}  // namespace zelto::engine
