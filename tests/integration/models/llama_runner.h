// Runs a GGUF model through the libllama C API, the way the engine will: chat template,
// tokenize, prefill, then one token at a time. Test helper; one runner per thread.
#pragma once

#include <llama.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelto::testing {

struct Reply {
  std::vector<llama_token> tokens;  // generated tokens, the end-of-generation one included
  std::string text;                 // pieces of the tokens before end of generation
  bool ended = false;               // stopped at an end-of-generation token
};

class LlamaRunner {
 public:
  // Check ok() before use.
  explicit LlamaRunner(const std::string& path);
  ~LlamaRunner();
  LlamaRunner(const LlamaRunner&) = delete;
  LlamaRunner& operator=(const LlamaRunner&) = delete;

  bool ok() const { return model_ != nullptr; }
  const llama_model* model() const { return model_; }
  const llama_vocab* vocab() const { return llama_model_get_vocab(model_); }

  std::string ChatTemplate() const;
  std::string Meta(const char* key) const;
  // The embedded template applied through the library; nullopt when it cannot format.
  std::optional<std::string> ApplyTemplate(
      const std::vector<std::pair<std::string, std::string>>& role_content, bool add_assistant) const;
  // With `add_special`, adds the beginning-of-text token when the vocabulary asks for one.
  std::vector<llama_token> Tokenize(const std::string& text, bool add_special) const;
  std::string Piece(llama_token token) const;

  // Greedy when temperature is 0, else sampled with `seed`. A fresh context each call.
  Reply Generate(const std::string& prompt, int max_tokens, float temperature = 0.0f,
                 uint32_t seed = 0) const;

 private:
  llama_model* model_ = nullptr;
};

}  // namespace zelto::testing
