// Binding of the llama.cpp runtime library, opened at run time with dlopen.
//
// LlamaLib is the function table: one typed slot per library function, typed from
// the pinned llama.h so the records passed by value (llama_model_params,
// llama_context_params, llama_batch) are the library's own declarations. Required
// slots are always set in an opened table; an optional slot may be null and every
// caller tests it first.
//
// Ownership: Open returns the only table of a provider; it lives for the whole
// process (the library is never unloaded while a model might use it).
// Threading: the table is immutable after Open; any thread may call through it.
#pragma once

#include <llama.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/chat_message.h"
#include "util/error.h"

namespace zelto::bridge {

struct LlamaLib {
  void* handle = nullptr;

  // Required.
  decltype(&llama_model_load_from_file) LoadModelFromFile = nullptr;
  decltype(&llama_model_free) FreeModel = nullptr;
  decltype(&llama_init_from_model) NewContextWithModel = nullptr;
  decltype(&llama_free) FreeContext = nullptr;
  decltype(&llama_model_get_vocab) ModelGetVocab = nullptr;
  decltype(&llama_tokenize) Tokenize = nullptr;
  decltype(&llama_decode) Decode = nullptr;
  decltype(&llama_backend_init) BackendInit = nullptr;
  decltype(&llama_backend_free) BackendFree = nullptr;  // never called
  decltype(&llama_get_logits_ith) GetLogitsIth = nullptr;
  decltype(&llama_vocab_n_tokens) NVocab = nullptr;
  decltype(&llama_n_ctx) NCtx = nullptr;
  decltype(&llama_token_to_piece) TokenToPiece = nullptr;
  decltype(&llama_vocab_eos) TokenEOS = nullptr;

  // Optional.
  void (*KVCacheClear)(llama_context*) = nullptr;  // older releases only
  decltype(&llama_get_memory) GetMemory = nullptr;
  decltype(&llama_memory_clear) MemoryClear = nullptr;
  decltype(&llama_memory_seq_rm) MemorySeqRm = nullptr;
  decltype(&llama_memory_seq_pos_max) MemorySeqPosMax = nullptr;
  decltype(&llama_vocab_eot) TokenEOT = nullptr;
  decltype(&llama_vocab_is_eog) TokenIsEOG = nullptr;
  void (*BackendLoadAll)() = nullptr;
  decltype(&llama_model_chat_template) ModelChatTemplate = nullptr;
  decltype(&llama_chat_apply_template) ChatApplyTemplate = nullptr;
  decltype(&llama_model_default_params) ModelDefaultParams = nullptr;
  decltype(&llama_context_default_params) ContextDefaultParams = nullptr;
  decltype(&llama_sampler_chain_init) SamplerChainInit = nullptr;
  decltype(&llama_sampler_chain_add) SamplerChainAdd = nullptr;
  decltype(&llama_sampler_sample) SamplerSample = nullptr;
  decltype(&llama_sampler_free) SamplerFree = nullptr;
  decltype(&llama_sampler_init_greedy) SamplerInitGreedy = nullptr;
  decltype(&llama_sampler_init_temp) SamplerInitTemp = nullptr;
  decltype(&llama_sampler_init_top_k) SamplerInitTopK = nullptr;
  decltype(&llama_sampler_init_top_p) SamplerInitTopP = nullptr;
  decltype(&llama_sampler_init_min_p) SamplerInitMinP = nullptr;
  decltype(&llama_sampler_init_grammar) SamplerInitGrammar = nullptr;
  decltype(&llama_sampler_init_dist) SamplerInitDist = nullptr;
  // Where the library and ggml send their log lines.
  decltype(&llama_log_set) LogSet = nullptr;
  void (*GgmlLogSet)(ggml_log_callback, void*) = nullptr;
};

// Opens the library at `path` and binds the table. Errors:
// "bridge: LoadDLL <path>: <loader error>", "bridge: register <name>: symbol not found: ...".
Result<std::unique_ptr<LlamaLib>> Open(const std::string& path);

// Releases the library handle; with none, does nothing.
void Close(LlamaLib* lib);

// Opens libggml next to the library at `libPath` and registers every ggml backend
// it can find. Outcomes are only logged.
void TryLoadAllBackends(const std::string& libPath);

// Sends the library's and ggml's log lines (info and above) into our log.
void RouteLibraryLog(const LlamaLib& lib);

// The library's default model parameters with `gpuLayers` on the graphics card;
// a negative count keeps the library's default.
llama_model_params ModelParamsBuffer(const LlamaLib& lib, int gpuLayers);

// The library's default context parameters with the context length (0 = keep the
// default) and thread count (< 1 = keep the default) applied.
llama_context_params ContextDefaultParams(const LlamaLib& lib, uint32_t nCtx, int threads);

// Formats `messages` with a chat template through the library. nullopt when the
// library cannot apply it.
std::optional<std::string> ApplyChatTemplate(const LlamaLib& lib, const std::string& tmpl,
                                             const std::vector<ChatMessage>& messages,
                                             bool addAssistant);

// The model's embedded default chat template, empty when it has none.
std::string ModelTemplate(const LlamaLib& lib, const llama_model* model);

// A decode status that means the library found no room for the batch.
inline bool IsOOMResult(int32_t rc) { return rc == 1; }

// Default library path: libllama.so next to the running executable when present,
// otherwise the bare name for the system search path.
std::string DefaultLibPath();

}  // namespace zelto::bridge
