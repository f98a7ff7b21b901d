// Library sampler chains that force the output into a GBNF grammar.
#pragma once

#include <string>

#include "bridge/llama_lib.h"
#include "util/error.h"

namespace zelto::engine {

// Owns a library sampler chain; frees it on destruction.
class SamplerChain {
 public:
  SamplerChain() = default;
  SamplerChain(const bridge::LlamaLib* lib, llama_sampler* chain) : lib_(lib), chain_(chain) {}
  SamplerChain(SamplerChain&& o) noexcept : lib_(o.lib_), chain_(o.chain_) { o.chain_ = nullptr; }
  SamplerChain& operator=(SamplerChain&& o) noexcept;
  SamplerChain(const SamplerChain&) = delete;
  SamplerChain& operator=(const SamplerChain&) = delete;
  ~SamplerChain() { reset(); }

  llama_sampler* get() const { return chain_; }
  void reset();

 private:
  const bridge::LlamaLib* lib_ = nullptr;
  llama_sampler* chain_ = nullptr;
};

// Whether the library accepts `grammar` (root rule "root"). ErrGrammarFormat when not.
Status tryGrammarSampler(const bridge::LlamaLib& lib, const llama_vocab* vocab,
                         const std::string& grammar);

// The chain for a grammar-constrained generation: grammar, top-k 80, top-p, then
// greedy or temperature plus a random draw. An empty grammar gives an empty chain.
Result<SamplerChain> newGrammarSamplerChain(const bridge::LlamaLib& lib,
                                            const llama_vocab* vocab, const std::string& grammar,
                                            double temp, double topP);

}  // namespace zelto::engine
