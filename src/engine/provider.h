// The engine's contract with the rest of the server.
//
// A Provider is the only door to a model. Callers hold it as
// std::shared_ptr<Provider> and probe the optional capabilities below with
// dynamic_cast before using them, falling back as their own code decides.
//
// Threading: every Provider operation may be called from any thread at once; a
// provider serialises its own work (loads wait for running generations, and
// generations run one at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/chat_message.h"
#include "util/cancel.h"
#include "util/error.h"

struct llama_vocab;

namespace zelto::bridge {
struct LlamaLib;
}

namespace zelto::engine {

// ---- Sentinel errors (compare with Error::Is) ----------------------------------

inline const Error ErrModelNotLoaded = Error::Sentinel("zelto/engine: model not loaded");
inline const Error ErrGPUOutOfMemory = Error::Sentinel("zelto/engine: GPU out of memory");
inline const Error ErrLibraryNotFound =
    Error::Sentinel("zelto/engine: llama.cpp library not found");
inline const Error ErrModelLoadCancelled =
    Error::Sentinel("zelto/engine: model load cancelled");
inline const Error ErrGrammarFormat =
    Error::Sentinel("zelto/grammar: the format could not be read");
// A generation or prediction stopped because its CancelToken fired.
inline const Error ErrGenerationCancelled =
    Error::Sentinel("zelto/engine: generation cancelled");

// ---- Records --------------------------------------------------------------------

// Per-request sampling settings.
struct SamplerParams {
  double Temp = 0.7;           // 0.05 or less means greedy
  double TopP = 0.9;           // applied only when strictly between 0 and 1
  double RepeatPenalty = 1.0;  // applied only when > 0 and != 1
  int RepeatLastN = 0;         // recent generated tokens the penalty looks at; < 0 = all
  std::string Grammar;         // GBNF; empty = unconstrained
};

// Facts about one generation. Filled just before the output stream closes; read
// it only after PieceStream::Next has returned false.
struct GenInfo {
  int PromptTokens = 0;
  int CompletionTokens = 0;
  std::string FinishReason;  // "stop" or "length"
};

// ---- Streaming output -----------------------------------------------------------

// Room of the output queue between a generation and its reader. When the reader
// falls behind by this many pieces the generation waits (back-pressure).
inline constexpr int kOutputQueueCapacity = 64;

class PieceChannel;  // shared state; see engine/piece_channel.h

// The reader's end of a generation's output: text pieces in order, then end of
// stream. Move-only. Destroying it (or calling Release) tells the generation that
// nobody reads any more, so it stops at its next piece instead of waiting forever
// on a full queue. One reader thread at a time.
class PieceStream {
 public:
  enum class Wait { kPiece, kTimeout, kClosed };

  PieceStream() = default;
  explicit PieceStream(std::shared_ptr<PieceChannel> channel);
  PieceStream(PieceStream&& other) noexcept = default;
  PieceStream& operator=(PieceStream&& other) noexcept;
  PieceStream(const PieceStream&) = delete;
  PieceStream& operator=(const PieceStream&) = delete;
  ~PieceStream();

  // Blocks until the next piece (true) or the end of the stream (false).
  bool Next(std::string* piece);
  // Like Next but gives up after `timeout`, so a reader can poll its client.
  Wait NextFor(std::string* piece, std::chrono::milliseconds timeout);
  // Reads every remaining piece and returns them joined.
  std::string ReadAll();
  // Pieces ready to read without waiting.
  size_t Buffered() const;
  // Stops reading; the generation ends at its next piece. Idempotent.
  void Release();
  // After the end of the stream: the error that ended the generation, or ok. (The
  // provider's LastGenErr says the same, but may already describe a later one.)
  Status status() const;

 private:
  std::shared_ptr<PieceChannel> channel_;
};

// ---- The interface and its optional capabilities -------------------------------

// Text from a one-shot completion. `status` fails when the generation failed (then
// `text` is empty) or was cancelled (then `text` holds what came before the cut).
struct Prediction {
  std::string text;
  Status status;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // "vulkan", "cpu" or "openrouter".
  virtual std::string Backend() const = 0;
  // Starts a generation with the provider's own sampling settings and token limit.
  virtual Result<PieceStream> Generate(const CancelToken& cancel,
                                       std::vector<int32_t> tokens) = 0;
  // Loads a model file, replacing any loaded one.
  virtual Status LoadModel(const std::string& path) = 0;
  // One-shot completion of a raw prompt with the provider's defaults.
  virtual Prediction Predict(const CancelToken& cancel, const std::string& prompt) = 0;
  virtual Result<std::vector<int32_t>> Tokenize(const std::string& text) = 0;
  virtual void Unload() = 0;
};

// `info`, when given, is filled before the stream ends. It must stay valid until
// the stream has ended or the PieceStream has been destroyed, whichever is first.
class InfoGenerator {
 public:
  virtual ~InfoGenerator() = default;
  virtual Result<PieceStream> GenerateWithInfo(const CancelToken& cancel,
                                               std::vector<int32_t> tokens,
                                               int maxNewTokens, const SamplerParams& params,
                                               GenInfo* info) = 0;
};

class ParamGenerator {
 public:
  virtual ~ParamGenerator() = default;
  virtual Result<PieceStream> GenerateWith(const CancelToken& cancel,
                                           std::vector<int32_t> tokens, int maxNewTokens,
                                           const SamplerParams& params) = 0;
};

class ChatFormatter {
 public:
  virtual ~ChatFormatter() = default;
  // The prompt in the model's own chat format, or nullopt when it cannot be made.
  virtual std::optional<std::string> FormatChat(
      const std::vector<bridge::ChatMessage>& messages) = 0;
};

class ThinkingModel {
 public:
  virtual ~ThinkingModel() = default;
  virtual bool IsThinkingModel() = 0;
};

class Gemma4PromptModel {
 public:
  virtual ~Gemma4PromptModel() = default;
  virtual bool UsesGemma4Format() = 0;
};

class GenErrReporter {
 public:
  virtual ~GenErrReporter() = default;
  // The error that ended the most recent generation, or ok.
  virtual Status LastGenErr() = 0;
};

class LoadParamConfigurer {
 public:
  virtual ~LoadParamConfigurer() = default;
  // Takes effect at the next LoadModel. A context length of 0 keeps the current one.
  virtual void SetLoadParams(uint32_t ctxSize, int gpuLayers) = 0;
};

class ActiveModel {
 public:
  virtual ~ActiveModel() = default;
  virtual bool ActiveModelLoaded() = 0;
  virtual std::string ActiveModelPath() = 0;
};

class GpuLayerReader {
 public:
  virtual ~GpuLayerReader() = default;
  virtual uint32_t ActiveCtxSize() = 0;
  virtual int ActiveGPULayers() = 0;
};

class GenProvider {
 public:
  virtual ~GenProvider() = default;
  virtual Prediction PredictWithLimit(const CancelToken& cancel, const std::string& prompt,
                                      int maxNewTokens) = 0;
};

class ActiveModelProvider {
 public:
  virtual ~ActiveModelProvider() = default;
  virtual int ActiveBlockCount() = 0;
  virtual uint32_t ActiveCtxSize() = 0;
  virtual int ActiveGPULayers() = 0;
  virtual bool ActiveModelLoaded() = 0;
  virtual std::string ActiveModelPath() = 0;
};

// The library table and vocabulary a grammar sampler is built against.
struct GrammarVocab {
  const bridge::LlamaLib* lib = nullptr;
  const llama_vocab* vocab = nullptr;
};

class GrammarHost {
 public:
  virtual ~GrammarHost() = default;
  virtual GrammarVocab grammarVocab() = 0;
};

// ---- Model paths ----------------------------------------------------------------

// Clean absolute path of an existing model file. Errors: "empty model path",
// "model file not found: <path>".
Result<std::string> ResolveModelPath(std::string_view path);

// Short form for logs and the interface: relative to the working directory when
// that needs no "..", otherwise as given; backslashes become slashes.
std::string DisplayModelPath(std::string_view path);

// True when `provider` has `path` loaded right now (same resolved file).
Result<bool> SameModelFile(Provider* provider, std::string_view path);

}  // namespace zelto::engine
