// VulkanBackend: construction and the small operations. Loading, generation,
// prompt reuse and the load check live in files of their own.
#include "engine/vulkan_backend.h"

#include <shared_mutex>

#include "bridge/log_shim.h"
#include "engine/chat_template.h"
#include "engine/env.h"

namespace zelto::engine {

namespace {
// Context length used unless ZELTO_CTX_SIZE holds a value from 1 to UINT32_MAX.
constexpr uint32_t kDefaultCtxSize = 16384;
// What ActiveCtxSize reports while the stored size is 0.
constexpr uint32_t kReportedCtxWhenUnset = 8192;
}  // namespace

Result<std::shared_ptr<VulkanBackend>> VulkanBackend::Create(const std::string& libPath,
                                                             int gpuLayers, int maxNewTokens) {
  std::string path = libPath.empty() ? bridge::DefaultLibPath() : libPath;
  // The result of loading the backends is ignored, so only a failure of Open ends Create with an
  // error.
  bridge::TryLoadAllBackends(path);
  auto lib = bridge::Open(path);
  if (!lib) return Error::Wrap("vulkan_backend: open library", lib.error());
  bridge::RouteLibraryLog(**lib);
  (*lib)->BackendInit();
  // BackendLoadAll is called only when the library provides it, while BackendInit is always
  // called.
  if ((*lib)->BackendLoadAll) (*lib)->BackendLoadAll();

  // Read without trimming: a padded value is not a context length.
  uint32_t ctx = kDefaultCtxSize;
  // Example: "4096" gives 4096, while "0", "-1" or an unparsable value keeps 16384.
  if (auto v = ParseInt(EnvRaw("ZELTO_CTX_SIZE")); v && *v >= 1 && *v <= UINT32_MAX) {
    ctx = static_cast<uint32_t>(*v);
  }
  // Plain new is used because the constructor is private and std::make_shared cannot reach it;
  // ownership by a shared_ptr is what shared_from_this in the task threads needs.
  return std::shared_ptr<VulkanBackend>(
      new VulkanBackend(std::move(*lib), std::move(path), gpuLayers, maxNewTokens, ctx));
}

VulkanBackend::VulkanBackend(std::unique_ptr<bridge::LlamaLib> lib, std::string libPath,
                             int gpuLayers, int maxNewTokens, uint32_t ctxSize)
    : lib_(std::move(lib)),
      libPath_(std::move(libPath)),
      maxNewTokens_(maxNewTokens),
      nGPULayers_(gpuLayers),
      nCtxSize_(ctxSize) {}

VulkanBackend::~VulkanBackend() {
  // Task threads keep the provider alive, so nothing runs on the context now.
  freeContextAndModelLocked();
}

const llama_vocab* VulkanBackend::vocab() const {
  if (rawVocab_ != nullptr) return rawVocab_;
  // Without a vocabulary handle the library takes the model handle in its place.
  return reinterpret_cast<const llama_vocab*>(rawModel_);
}

// Temperature 0.7 and top-p 0.9 come from const members, so Predict, PredictWithLimit and Generate
// all run with the same fixed settings, a repetition penalty of 1.0 and a window of 0 tokens.
SamplerParams VulkanBackend::samplerSnapshot() const {
  SamplerParams p;
  p.Temp = temp_;
  p.TopP = topP_;
  p.RepeatPenalty = 1.0;
  p.RepeatLastN = 0;
  return p;
}

bool VulkanBackend::ActiveModelLoaded() {
  // These readers use std::shared_lock over RwGate, so they wait while a writer holds it or is
  // queued for it.
  std::shared_lock l(stateMu_);
  return loaded_;
}

std::string VulkanBackend::ActiveModelPath() {
  std::shared_lock l(stateMu_);
  return modelPath_;
}

int VulkanBackend::ActiveBlockCount() {
  std::shared_lock l(stateMu_);
  return blockCount_;
}

int VulkanBackend::ActiveGPULayers() {
  std::shared_lock l(stateMu_);
  return nGPULayers_;
}

uint32_t VulkanBackend::ActiveCtxSize() {
  std::shared_lock l(stateMu_);
  return nCtxSize_ != 0 ? nCtxSize_ : kReportedCtxWhenUnset;
}

void VulkanBackend::SetLoadParams(uint32_t ctxSize, int gpuLayers) {
  std::unique_lock l(stateMu_);
  // A ctxSize of 0 keeps the current length, and the layer count is always replaced. The exclusive
  // hold waits for running generations, which hold stateMu_ shared.
  if (ctxSize != 0) nCtxSize_ = ctxSize;
  nGPULayers_ = gpuLayers;
}

void VulkanBackend::SetLoadParamsFixed(uint32_t ctxSize, int gpuLayers) {
  std::unique_lock l(stateMu_);
  if (ctxSize != 0) nCtxSize_ = ctxSize;
  nGPULayers_ = gpuLayers;
  gpuLayersFixed_ = true;
}

Status VulkanBackend::LastGenErr() {
  std::lock_guard l(errMu_);
  // An empty Status means no generation error has been recorded, or that the last one was cleared
  // with nullopt.
  if (lastGenErr_) return *lastGenErr_;
  return Status();
}

void VulkanBackend::setLastGenErr(std::optional<Error> err) {
  std::lock_guard l(errMu_);
  lastGenErr_ = std::move(err);
}

GrammarVocab VulkanBackend::grammarVocab() {
  // Read without the state lock: a grammar check runs while its caller already
  // knows a model is loaded.
  return {lib_.get(), vocab()};
}

std::optional<std::string> VulkanBackend::FormatChat(
    const std::vector<bridge::ChatMessage>& messages) {
  std::shared_lock l(stateMu_);
  // nullopt is returned both when no model is loaded and when the library template yields no text.
  if (!loaded_) return std::nullopt;
  // Gemma 4 templates are formatted by the engine's own code instead of the library's template
  // engine.
  if (IsGemma4ChatTemplate(chatTmpl_)) return FormatGemma4Chat(messages, true, false);
  auto text = bridge::ApplyChatTemplate(*lib_, chatTmpl_, messages, true);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

bool VulkanBackend::IsThinkingModel() {
  std::shared_lock l(stateMu_);
  return IsThinkingChatTemplate(chatTmpl_);
}

bool VulkanBackend::UsesGemma4Format() {
  std::shared_lock l(stateMu_);
  return IsGemma4ChatTemplate(chatTmpl_);
}

Prediction VulkanBackend::Predict(const CancelToken& cancel, const std::string& prompt) {
  // Uses the limit given at construction and the fixed sampler settings.
  return PredictWithLimit(cancel, prompt, maxNewTokens_);
}

Prediction VulkanBackend::PredictWithLimit(const CancelToken& cancel, const std::string& prompt,
                                           int maxNewTokens) {
  return PredictWith(cancel, prompt, maxNewTokens, samplerSnapshot());
}

Result<PieceStream> VulkanBackend::Generate(const CancelToken& cancel,
                                            std::vector<int32_t> tokens) {
  // A null GenInfo means no generation details are reported back.
  return GenerateWithInfo(cancel, std::move(tokens), maxNewTokens_, samplerSnapshot(), nullptr);
}

Result<PieceStream> VulkanBackend::GenerateWith(const CancelToken& cancel,
                                                std::vector<int32_t> tokens, int maxNewTokens,
                                                const SamplerParams& params) {
  return GenerateWithInfo(cancel, std::move(tokens), maxNewTokens, params, nullptr);
}

}  // namespace zelto::engine
