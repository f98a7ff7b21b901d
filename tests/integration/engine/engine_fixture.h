// Shared helpers of the engine's integration tests: a provider on the real
// library next to the built executable, and a capture of the engine's log lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/vulkan_backend.h"

namespace zelto::engine::testing {

// Collects every log line while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines();
  int Count(const std::string& fragment);
  bool Has(const std::string& fragment) { return Count(fragment) > 0; }
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fresh local provider opened on build/bin/libllama.so.
std::shared_ptr<VulkanBackend> NewBackend(int gpuLayers = -1, int maxNewTokens = 0);

// The ChatML prompt for one user message, tokenized by `backend`'s loaded model.
std::vector<int32_t> ChatTokens(VulkanBackend& backend, const std::string& user);

// Every piece of a stream, in order.
std::vector<std::string> ReadPieces(PieceStream& stream);

}  // namespace zelto::engine::testing
