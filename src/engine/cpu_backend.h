// CPUBackend: the processor-only provider. It forwards everything to an inner
// VulkanBackend that always loads with 0 GPU layers, and reports "cpu".
//
// Threading: as VulkanBackend.
#pragma once

#include <memory>

#include "engine/vulkan_backend.h"

namespace zelto::engine {

// Each capability interface is met by handing the call straight to inner_. This class adds only
// two behaviours of its own: the "cpu" name, and the layer count it forces in load parameters.
class CPUBackend final : public Provider,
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
                         public GrammarHost {
 public:
  // The constructor is private, so this is the only way to get an instance. The instance always
  // comes out shared, and the inner backend's creation error is passed on wrapped.
  static Result<std::shared_ptr<CPUBackend>> Create(const std::string& libPath);

  // The name is not forwarded, so callers see this provider as the processor one even though the
  // inner backend does all the work.
  std::string Backend() const override { return "cpu"; }
  Result<PieceStream> Generate(const CancelToken& c, std::vector<int32_t> t) override {
    return inner_->Generate(c, std::move(t));
  }
  // Loading is done by the inner backend with whatever load parameters it last received. When
  // those were set through this wrapper, the layer count is 0.
  Status LoadModel(const std::string& path) override { return inner_->LoadModel(path); }
  Prediction Predict(const CancelToken& c, const std::string& p) override {
    return inner_->Predict(c, p);
  }
  Result<std::vector<int32_t>> Tokenize(const std::string& text) override {
    return inner_->Tokenize(text);
  }
  void Unload() override { inner_->Unload(); }

  Result<PieceStream> GenerateWithInfo(const CancelToken& c, std::vector<int32_t> t, int max,
                                       const SamplerParams& p, GenInfo* info) override {
    return inner_->GenerateWithInfo(c, std::move(t), max, p, info);
  }
  Result<PieceStream> GenerateWith(const CancelToken& c, std::vector<int32_t> t, int max,
                                   const SamplerParams& p) override {
    return inner_->GenerateWith(c, std::move(t), max, p);
  }
  std::optional<std::string> FormatChat(const std::vector<bridge::ChatMessage>& m) override {
    return inner_->FormatChat(m);
  }
  bool IsThinkingModel() override { return inner_->IsThinkingModel(); }
  bool UsesGemma4Format() override { return inner_->UsesGemma4Format(); }
  Status LastGenErr() override { return inner_->LastGenErr(); }
  // The processor provider never puts layers on a graphics card.
  void SetLoadParams(uint32_t ctxSize, int) override { inner_->SetLoadParams(ctxSize, 0); }
  Prediction PredictWithLimit(const CancelToken& c, const std::string& p, int max) override {
    return inner_->PredictWithLimit(c, p, max);
  }
  GrammarVocab grammarVocab() override { return inner_->grammarVocab(); }

  // The active-model facts of the inner provider, so status reports and
  // same-file checks see the model this provider serves.
  bool ActiveModelLoaded() override { return inner_->ActiveModelLoaded(); }
  std::string ActiveModelPath() override { return inner_->ActiveModelPath(); }
  uint32_t ActiveCtxSize() override { return inner_->ActiveCtxSize(); }
  int ActiveGPULayers() override { return inner_->ActiveGPULayers(); }
  int ActiveBlockCount() override { return inner_->ActiveBlockCount(); }

  // Calls made directly on the inner backend bypass the zero-layer forcing in SetLoadParams.
  VulkanBackend& inner() { return *inner_; }

 private:
  // Only Create calls this.
  explicit CPUBackend(std::shared_ptr<VulkanBackend> inner) : inner_(std::move(inner)) {}
  // Generation threads started by the inner backend capture their own shared reference to it, so a
  // running generation keeps the inner backend alive even if this wrapper is destroyed.
  std::shared_ptr<VulkanBackend> inner_;
};

}  // namespace zelto::engine
