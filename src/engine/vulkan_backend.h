// VulkanBackend: the local provider. It owns one library model and one context
// and runs every local generation on them.
//
// Locks, in the order they are taken:
//   loadMu_   one load or unload at a time (held for the whole load and warm-up);
//   stateMu_  reader/writer lock over the model state; every running generation
//             holds it shared from acceptance to its end, so loads and unloads
//             (exclusive) wait for them;
//   genMu_    one generation (or warm-up, or load check) at a time on the context;
//   errMu_    only around lastGenErr_.
// Generations run on task threads that keep the provider alive (shared_from_this).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/llama_lib.h"
#include "engine/provider.h"
#include "engine/rw_gate.h"

namespace zelto::engine {

class VulkanBackend final : public Provider,
                            public InfoGenerator,
                            public ParamGenerator,
                            public ChatFormatter,
                            public ThinkingModel,
                            public Gemma4PromptModel,
                            public GenErrReporter,
                            public LoadParamConfigurer,
                            public ActiveModel,
                            public GpuLayerReader,
                            public GenProvider,
                            public ActiveModelProvider,
                            public GrammarHost,
                            public std::enable_shared_from_this<VulkanBackend> {
 public:
  // Opens the library (empty path = next to the executable), registers the ggml
  // backends and initialises the library. No model is loaded.
  static Result<std::shared_ptr<VulkanBackend>> Create(const std::string& libPath,
                                                       int gpuLayers, int maxNewTokens);
  ~VulkanBackend() override;

  // Provider
  std::string Backend() const override { return "vulkan"; }
  Result<PieceStream> Generate(const CancelToken& cancel, std::vector<int32_t> tokens) override;
  Status LoadModel(const std::string& path) override;
  Prediction Predict(const CancelToken& cancel, const std::string& prompt) override;
  Result<std::vector<int32_t>> Tokenize(const std::string& text) override;
  void Unload() override;

  // Capabilities
  Result<PieceStream> GenerateWithInfo(const CancelToken& cancel, std::vector<int32_t> tokens,
                                       int maxNewTokens, const SamplerParams& params,
                                       GenInfo* info) override;
  Result<PieceStream> GenerateWith(const CancelToken& cancel, std::vector<int32_t> tokens,
                                   int maxNewTokens, const SamplerParams& params) override;
  std::optional<std::string> FormatChat(const std::vector<bridge::ChatMessage>& messages) override;
  bool IsThinkingModel() override;
  bool UsesGemma4Format() override;
  Status LastGenErr() override;
  void SetLoadParams(uint32_t ctxSize, int gpuLayers) override;
  bool ActiveModelLoaded() override;
  std::string ActiveModelPath() override;
  uint32_t ActiveCtxSize() override;
  int ActiveGPULayers() override;
  int ActiveBlockCount() override;
  Prediction PredictWithLimit(const CancelToken& cancel, const std::string& prompt,
                              int maxNewTokens) override;
  GrammarVocab grammarVocab() override;

  // Like SetLoadParams, and the layer count is kept as given: no automatic
  // reduction when video memory runs short. Nothing clears this again.
  void SetLoadParamsFixed(uint32_t ctxSize, int gpuLayers);
  // One-token generation so the first real request does not pay first-use costs.
  void WarmupAfterLoad();

  // The whole cleaned completion of a raw prompt.
  Prediction PredictWith(const CancelToken& cancel, const std::string& prompt,
                         int maxNewTokens, const SamplerParams& params);

  const bridge::LlamaLib& lib() const { return *lib_; }
  // Prompt tokens decoded by prefills since the provider was made (diagnostics:
  // shows how much prompt reuse saves).
  uint64_t PrefillTokensDecoded() const { return prefillDecoded_.load(); }

 private:
  struct Generation;  // one generation task's state (generation.cpp)

  VulkanBackend(std::unique_ptr<bridge::LlamaLib> lib, std::string libPath, int gpuLayers,
                int maxNewTokens, uint32_t ctxSize);

  SamplerParams samplerSnapshot() const;

  // Loading (model_loader.cpp).
  Status tryLoadLocked(const std::string& path, int layers,
                       const std::vector<uint32_t>& ctxOrder, int64_t fileSize);
  void unloadLocked();
  void clearMemory();
  void freeContextAndModelLocked();

  // Generation (generation.cpp).
  Result<std::vector<int32_t>> tokenizeLocked(const std::string& text);
  void runGeneration(std::unique_ptr<Generation> g);
  struct PrefillResult {
    int32_t status;
    int32_t lastBatchLen;
  };
  PrefillResult chunkedPrefill(const std::vector<int32_t>& prompt, size_t reused);
  int32_t decodeOne(int32_t token, int32_t pos);
  void setLastGenErr(std::optional<Error> err);

  // Prompt reuse (prompt_cache.cpp).
  size_t beginPromptReuseLocked(const std::vector<int32_t>& prompt, bool allowed);
  void trimCacheToPromptLocked(int32_t n);
  llama_memory_t memoryHandle();
  void invalidatePromptCacheLocked();

  // Load verification (load_verify.cpp).
  Status verifyShortAnswerLocked();

  const llama_vocab* vocab() const;

  // Immutable after construction.
  const std::unique_ptr<bridge::LlamaLib> lib_;
  const std::string libPath_;
  const double temp_ = 0.7;
  const double topP_ = 0.9;
  const int maxNewTokens_;

  RwGate stateMu_;
  std::mutex loadMu_;
  std::timed_mutex genMu_;
  std::mutex errMu_;

  // Guarded by stateMu_ (written exclusively, read shared).
  int nGPULayers_;
  bool gpuLayersFixed_ = false;
  uint32_t nCtxSize_;
  llama_model* rawModel_ = nullptr;
  const llama_vocab* rawVocab_ = nullptr;
  llama_context* rawCtx_ = nullptr;
  bool loaded_ = false;
  std::string modelPath_;
  std::string chatTmpl_;
  int blockCount_ = 0;
  // Prompt tokens held in the context memory; used with genMu_ held.
  std::vector<int32_t> cachedPrompt_;

  std::optional<Error> lastGenErr_;  // guarded by errMu_
  std::atomic<uint64_t> prefillDecoded_{0};
};

}  // namespace zelto::engine
