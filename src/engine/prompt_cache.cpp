// Prompt reuse: the context memory keeps the last prompt's key/value entries, and
// cachedPrompt_ records which tokens they are, so a request that shares a prefix
// with the previous one decodes only what follows it.
//
// Invariant between generations: sequence 0 of the memory holds exactly
// cachedPrompt_ at positions 0..n-1. All of this runs with genMu_ held.
#include "bridge/log_shim.h"
#include "engine/env.h"
#include "engine/vulkan_backend.h"

namespace zelto::engine {

namespace {
bool promptCacheEnabled() { return SwitchOnUnlessOff("ZELTO_PROMPT_CACHE"); }
}  // namespace

llama_memory_t VulkanBackend::memoryHandle() {
  if (!lib_ || !lib_->GetMemory || rawCtx_ == nullptr) return nullptr;
  return lib_->GetMemory(rawCtx_);
}

void VulkanBackend::invalidatePromptCacheLocked() {
  clearMemory();
  cachedPrompt_.clear();
}

size_t VulkanBackend::beginPromptReuseLocked(const std::vector<int32_t>& prompt, bool allowed) {
  if (!allowed || !promptCacheEnabled() || cachedPrompt_.empty()) {
    invalidatePromptCacheLocked();
    return 0;
  }
  size_t c = 0;
  const size_t limit = std::min(cachedPrompt_.size(), prompt.size());
  while (c < limit && cachedPrompt_[c] == prompt[c]) ++c;
  if (c == 0) {
    clearMemory();
    return 0;
  }
  llama_memory_t mem = memoryHandle();
  if (!lib_->MemorySeqRm || mem == nullptr ||
      !lib_->MemorySeqRm(mem, 0, static_cast<llama_pos>(c), -1)) {
    clearMemory();
    c = 0;
  }
  bridge::Logf("zelto/engine: reused {} of {} prompt tokens", c, prompt.size());
  return c;
}

void VulkanBackend::trimCacheToPromptLocked(int32_t n) {
  if (n < 0 || !lib_->MemorySeqRm) return;
  if (llama_memory_t mem = memoryHandle()) lib_->MemorySeqRm(mem, 0, n, -1);
}

void VulkanBackend::clearMemory() {
  if (rawCtx_ == nullptr) return;
  if (lib_->GetMemory && lib_->MemoryClear) {
    if (llama_memory_t mem = lib_->GetMemory(rawCtx_)) lib_->MemoryClear(mem, true);
  } else if (lib_->KVCacheClear) {
    lib_->KVCacheClear(rawCtx_);
  }
}

}  // namespace zelto::engine
