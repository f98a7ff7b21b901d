// A tokenizer vocabulary taken from a vocabulary-only GGUF file: it tokenizes reply
// scripts through libllama and hands its tokenizer.* key/values to a model being written.
//
// Owns the libllama model handle and the gguf metadata of the file; not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

struct gguf_context;
struct llama_model;
struct llama_vocab;

namespace zelto::ggufgen {

class Vocab {
 public:
  static Result<std::unique_ptr<Vocab>> Open(const std::string& path);
  ~Vocab();
  Vocab(const Vocab&) = delete;
  Vocab& operator=(const Vocab&) = delete;

  int32_t size() const;  // number of tokens
  // Special markers such as "<|im_end|>" are parsed as their single tokens.
  std::vector<int32_t> Tokenize(const std::string& text) const;
  std::string Piece(int32_t token) const;
  bool IsEndOfGeneration(int32_t token) const;

  // Copies every tokenizer.* key except the chat template into `out`.
  void CopyTokenizerKeys(gguf_context* out) const;

 private:
  Vocab() = default;
  gguf_context* meta_ = nullptr;
  llama_model* model_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
};

}  // namespace zelto::ggufgen
