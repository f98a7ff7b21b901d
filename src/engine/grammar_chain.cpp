/*
 * Builds and owns grammar-constrained sampler chains through the library's function table.
 * tryGrammarSampler checks a grammar by building and freeing a throwaway grammar sampler.
 * newGrammarSamplerChain calls it before creating the chain, then appends samplers in a fixed
 * order. SamplerChain frees its chain through the same table when it is reset, moved over or
 * destroyed.
 */
#include "engine/grammar_chain.h"

#include "engine/provider.h"

namespace zelto::engine {

SamplerChain& SamplerChain::operator=(SamplerChain&& o) noexcept {
  if (this != &o) {
    // The chain held before is freed first, and the source gives up its pointer so only one owner
    // frees it.
    reset();
    lib_ = o.lib_;
    chain_ = o.chain_;
    o.chain_ = nullptr;
  }
  return *this;
}

void SamplerChain::reset() {
  // Without a library or its free function the pointer is only dropped.
  if (chain_ != nullptr && lib_ != nullptr && lib_->SamplerFree) lib_->SamplerFree(chain_);
  chain_ = nullptr;
}

Status tryGrammarSampler(const bridge::LlamaLib& lib, const llama_vocab* vocab,
                         const std::string& grammar) {
  if (!lib.SamplerInitGrammar) {
    return Error("zelto/grammar: grammar sampler not available in llama.dll");
  }
  llama_sampler* s = lib.SamplerInitGrammar(vocab, grammar.c_str(), "root");
  if (s == nullptr) return ErrGrammarFormat;
  if (lib.SamplerFree) lib.SamplerFree(s);
  return Status();
}

Result<SamplerChain> newGrammarSamplerChain(const bridge::LlamaLib& lib,
                                            const llama_vocab* vocab, const std::string& grammar,
                                            double temp, double topP) {
  if (grammar.empty()) return SamplerChain();
  if (!lib.SamplerChainInit || !lib.SamplerChainAdd) {
    return Error("zelto/grammar: sampler chain API unavailable");
  }
  if (Status s = tryGrammarSampler(lib, vocab, grammar); !s) return s.error();
  llama_sampler_chain_params cp{};
  cp.no_perf = true;
  SamplerChain chain(&lib, lib.SamplerChainInit(cp));
  if (chain.get() == nullptr) return Error("zelto/grammar: sampler chain init failed");
  llama_sampler* g = lib.SamplerInitGrammar(vocab, grammar.c_str(), "root");
  // Returning here destroys chain, which frees the chain already created.
  if (g == nullptr) return ErrGrammarFormat;
  lib.SamplerChainAdd(chain.get(), g);
  if (lib.SamplerInitTopK) lib.SamplerChainAdd(chain.get(), lib.SamplerInitTopK(80));
  if (lib.SamplerInitTopP) {
    // A top-p outside (0, 1) falls back to 0.9: 0 or 1.0 gives 0.9, while 0.95 stays 0.95.
    float p = (topP <= 0 || topP >= 1) ? 0.9f : static_cast<float>(topP);
    lib.SamplerChainAdd(chain.get(), lib.SamplerInitTopP(p, 1));
  }
  // Temperatures up to 0.05 pick the most likely token. Above that, a temperature sampler and a
  // random draw follow, or greedy when no draw sampler exists.
  if (temp <= 0.05) {
    if (lib.SamplerInitGreedy) lib.SamplerChainAdd(chain.get(), lib.SamplerInitGreedy());
  } else {
    if (lib.SamplerInitTemp) {
      lib.SamplerChainAdd(chain.get(), lib.SamplerInitTemp(static_cast<float>(temp)));
    }
    if (lib.SamplerInitDist) {
      lib.SamplerChainAdd(chain.get(), lib.SamplerInitDist(0xFFFFFFFFu));
    } else if (lib.SamplerInitGreedy) {
      lib.SamplerChainAdd(chain.get(), lib.SamplerInitGreedy());
    }
  }
  return chain;
}

}  // namespace zelto::engine
