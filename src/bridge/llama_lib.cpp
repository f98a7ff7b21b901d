/*
 * Opens the llama.cpp shared library with dlopen and fills a LlamaLib table through dlsym. Open
 * fails when any required symbol is missing, while missing optional symbols are left null. The
 * parameter builders start from the library's defaults when it exports them and from zeroed
 * records otherwise. ApplyChatTemplate formats messages through the library. RouteLibraryLog joins
 * the library's fragmented log output into whole lines. TryLoadAllBackends separately opens
 * libggml and keeps that handle open.
 */
#include "bridge/llama_lib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "bridge/log_shim.h"

namespace zelto::bridge {

namespace {

Result<void*> OpenLib(const std::string& path) {
  // RTLD_GLOBAL so the ggml backends the library loads later resolve against the
  // same ggml instance.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return Error(fmt::format("bridge: LoadDLL {}: {}", Quote(path), why ? why : "unknown error"));
  }
  return h;
}

// Resolves `name` into `slot`. dlsym reports failure through dlerror, never by
// aborting the process.
template <class Fn>
Status Resolve(void* handle, const char* name, Fn* slot) {
  ::dlerror();
  // The dlerror call just above clears any stale error, so the text read next belongs to this
  // lookup. A symbol that resolves to null counts as missing.
  void* sym = ::dlsym(handle, name);
  const char* why = ::dlerror();
  if (sym == nullptr) {
    *slot = nullptr;
    return Error(fmt::format("symbol not found: {}", why ? why : name));
  }
  *slot = reinterpret_cast<Fn>(sym);
  return Status();
}

// The first missing required symbol fails the whole registration, wrapped with its name. Each
// ZELTO_SLOT lambda captures nothing, so it converts to the plain function pointer in Required,
// which lets one array bind slots of different types.
Status RegisterSymbols(LlamaLib* lib) {
  void* h = lib->handle;
  struct Required {
    const char* name;
    Status (*bind)(void*, const char*, LlamaLib*);
  };
#define ZELTO_SLOT(field) \
  [](void* hh, const char* n, LlamaLib* l) { return Resolve(hh, n, &l->field); }
  const Required required[] = {
      {"llama_model_load_from_file", ZELTO_SLOT(LoadModelFromFile)},
      {"llama_model_free", ZELTO_SLOT(FreeModel)},
      {"llama_init_from_model", ZELTO_SLOT(NewContextWithModel)},
      {"llama_free", ZELTO_SLOT(FreeContext)},
      {"llama_model_get_vocab", ZELTO_SLOT(ModelGetVocab)},
      {"llama_tokenize", ZELTO_SLOT(Tokenize)},
      {"llama_decode", ZELTO_SLOT(Decode)},
      {"llama_backend_init", ZELTO_SLOT(BackendInit)},
      {"llama_backend_free", ZELTO_SLOT(BackendFree)},
      {"llama_get_logits_ith", ZELTO_SLOT(GetLogitsIth)},
      {"llama_vocab_n_tokens", ZELTO_SLOT(NVocab)},
      {"llama_n_ctx", ZELTO_SLOT(NCtx)},
      {"llama_token_to_piece", ZELTO_SLOT(TokenToPiece)},
      {"llama_vocab_eos", ZELTO_SLOT(TokenEOS)},
  };
  for (const auto& r : required) {
    Status s = r.bind(h, r.name, lib);
    if (!s) return Error::Wrap(fmt::format("bridge: register {}", Quote(r.name)), s.error());
  }
  const Required optional[] = {
      {"llama_kv_cache_clear", ZELTO_SLOT(KVCacheClear)},
      {"llama_get_memory", ZELTO_SLOT(GetMemory)},
      {"llama_memory_clear", ZELTO_SLOT(MemoryClear)},
      {"llama_memory_seq_rm", ZELTO_SLOT(MemorySeqRm)},
      {"llama_memory_seq_pos_max", ZELTO_SLOT(MemorySeqPosMax)},
      {"llama_vocab_eot", ZELTO_SLOT(TokenEOT)},
      {"llama_vocab_is_eog", ZELTO_SLOT(TokenIsEOG)},
      {"ggml_backend_load_all", ZELTO_SLOT(BackendLoadAll)},
      {"llama_model_chat_template", ZELTO_SLOT(ModelChatTemplate)},
      {"llama_chat_apply_template", ZELTO_SLOT(ChatApplyTemplate)},
      {"llama_model_default_params", ZELTO_SLOT(ModelDefaultParams)},
      {"llama_context_default_params", ZELTO_SLOT(ContextDefaultParams)},
      {"llama_sampler_chain_init", ZELTO_SLOT(SamplerChainInit)},
      {"llama_sampler_chain_add", ZELTO_SLOT(SamplerChainAdd)},
      {"llama_sampler_sample", ZELTO_SLOT(SamplerSample)},
      {"llama_sampler_free", ZELTO_SLOT(SamplerFree)},
      {"llama_sampler_init_greedy", ZELTO_SLOT(SamplerInitGreedy)},
      {"llama_sampler_init_temp", ZELTO_SLOT(SamplerInitTemp)},
      {"llama_sampler_init_top_k", ZELTO_SLOT(SamplerInitTopK)},
      {"llama_sampler_init_top_p", ZELTO_SLOT(SamplerInitTopP)},
      {"llama_sampler_init_min_p", ZELTO_SLOT(SamplerInitMinP)},
      {"llama_sampler_init_grammar", ZELTO_SLOT(SamplerInitGrammar)},
      {"llama_sampler_init_dist", ZELTO_SLOT(SamplerInitDist)},
      {"llama_log_set", ZELTO_SLOT(LogSet)},
      {"ggml_log_set", ZELTO_SLOT(GgmlLogSet)},
  };
#undef ZELTO_SLOT
  // Failures are discarded on purpose: Resolve has left those slots null, and callers test them.
  for (const auto& o : optional) (void)o.bind(h, o.name, lib);
  return Status();
}

// The library writes log text in fragments; a line is complete at its newline.
// Debug chatter is dropped so the log holds what people and the load-log parser
// read. Fragments of one line always come from one thread.
void LibraryLogCallback(ggml_log_level level, const char* text, void*) {
  thread_local std::string pending;
  thread_local ggml_log_level lineLevel = GGML_LOG_LEVEL_INFO;
  if (text == nullptr) return;
  // Each thread keeps its own partial line. A line takes its level from its first fragment: "load"
  // at INFO followed by "ed\n" at CONT gives one INFO line "loaded".
  if (level != GGML_LOG_LEVEL_CONT && pending.empty()) lineLevel = level;
  pending += text;
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    // Empty lines and DEBUG lines are still erased, so the buffer moves past them.
    if (lineLevel != GGML_LOG_LEVEL_DEBUG && nl > 0) {
      LibraryLine(std::string_view(pending).substr(0, nl));
    }
    pending.erase(0, nl + 1);
  }
}

// Cuts at the last slash or backslash: "/opt/z/libllama.so" gives "/opt/z", and a bare
// "libllama.so" gives ".".
std::string Dir(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

}  // namespace

// On a binding failure the handle is released before the table is dropped.
Result<std::unique_ptr<LlamaLib>> Open(const std::string& path) {
  Result<void*> h = OpenLib(path);
  if (!h) return h.error();
  auto lib = std::make_unique<LlamaLib>();
  lib->handle = *h;
  Status s = RegisterSymbols(lib.get());
  if (!s) {
    Close(lib.get());
    return s.error();
  }
  return lib;
}

void Close(LlamaLib* lib) {
  if (lib == nullptr || lib->handle == nullptr) return;
  ::dlclose(lib->handle);
  lib->handle = nullptr;
}

// The copy beside the library is tried first, then the bare name through the system search path.
// The first one that opens ends the search, whether or not it exports ggml_backend_load_all.
void TryLoadAllBackends(const std::string& libPath) {
  const std::string dir = Dir(libPath);
  const std::string candidates[] = {dir + "/libggml.so", "libggml.so"};
  for (const auto& candidate : candidates) {
    Result<void*> h = OpenLib(candidate);
    if (!h) {
      Logf("bridge: TryLoadAllBackends: cannot open {}: {}", Quote(candidate), h.error().message());
      continue;
    }
    // The handle stays open for the life of the process, as the backends need it.
    Logf("bridge: TryLoadAllBackends: loaded {}", Quote(candidate));
    void (*loadAll)() = nullptr;
    Status s = Resolve(*h, "ggml_backend_load_all", &loadAll);
    if (!s) {
      Logf("bridge: TryLoadAllBackends: ggml_backend_load_all NOT found in {}: {} — Vulkan "
           "backend will NOT be registered",
           Quote(candidate), s.error().message());
    } else if (loadAll == nullptr) {
      Logf("bridge: TryLoadAllBackends: ggml_backend_load_all symbol is nil — skipping");
    } else {
      Logf("bridge: TryLoadAllBackends: calling ggml_backend_load_all()");
      loadAll();
      Logf("bridge: TryLoadAllBackends: ggml_backend_load_all() returned — backends registered");
    }
    return;
  }
  Logf("bridge: TryLoadAllBackends: libggml.so NOT found in any candidate path — Vulkan may "
       "fail to initialise");
}

// One callback serves both hooks with a null user pointer, since its state lives in thread-local
// storage.
void RouteLibraryLog(const LlamaLib& lib) {
  if (lib.LogSet) lib.LogSet(LibraryLogCallback, nullptr);
  if (lib.GgmlLogSet) lib.GgmlLogSet(LibraryLogCallback, nullptr);
}

// The record is zeroed first, so without the library's defaults every field not set here stays
// zero. A non-negative gpuLayers then overrides whichever default applied: 33 is written through,
// while -1 keeps the default.
llama_model_params ModelParamsBuffer(const LlamaLib& lib, int gpuLayers) {
  llama_model_params p;
  std::memset(&p, 0, sizeof p);
  if (lib.ModelDefaultParams) {
    p = lib.ModelDefaultParams();
  } else {
    p.n_gpu_layers = gpuLayers;
    p.split_mode = LLAMA_SPLIT_MODE_LAYER;
    p.load_mode = LLAMA_LOAD_MODE_MMAP;
  }
  if (gpuLayers >= 0) p.n_gpu_layers = gpuLayers;
  return p;
}

// With the library's defaults, only nCtx and the thread count are overridden. Without them, the
// zeroed record gets 512-token batches, one sequence, a 16384-token context unless nCtx is given,
// and 4 threads unless threads is at least 1.
llama_context_params ContextDefaultParams(const LlamaLib& lib, uint32_t nCtx, int threads) {
  llama_context_params p;
  std::memset(&p, 0, sizeof p);
  if (lib.ContextDefaultParams) {
    Logf("bridge: using DLL llama_context_default_params (struct size {} bytes)", sizeof p);
    p = lib.ContextDefaultParams();
    if (nCtx != 0) p.n_ctx = nCtx;
    if (threads > 0) {
      p.n_threads = threads;
      p.n_threads_batch = threads;
    }
    return p;
  }
  Logf("bridge: llama_context_default_params NOT found — using hand-crafted {}-byte zeroed "
       "defaults",
       sizeof p);
  p.n_batch = 512;
  p.n_ubatch = 512;
  p.n_seq_max = 1;
  p.n_ctx = nCtx != 0 ? nCtx : 16384;
  p.n_threads = p.n_threads_batch = threads >= 1 ? threads : 4;
  return p;
}

// The library reads the strings through their c_str pointers, which stay valid while messages is
// unchanged.
std::optional<std::string> ApplyChatTemplate(const LlamaLib& lib, const std::string& tmpl,
                                             const std::vector<ChatMessage>& messages,
                                             bool addAssistant) {
  if (!lib.ChatApplyTemplate || tmpl.empty() || messages.empty()) return std::nullopt;
  // std::string storage is NUL-terminated and stays put while `messages` lives.
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  size_t textBytes = 0;
  for (const auto& m : messages) {
    chat.push_back({m.Role.c_str(), m.Content.c_str()});
    textBytes += m.Role.size() + m.Content.size();
  }
  // The buffer starts at twice the text plus 512 bytes. A return larger than the buffer is taken
  // as the size needed, and the call is repeated once. For example, 300 bytes of roles and content
  // give 1112 bytes, and a return of 1500 regrows the buffer to 1500. A negative return or a
  // second overflow gives nullopt.
  std::vector<char> buf(2 * textBytes + 512, '\0');
  for (int call = 0; call < 2; ++call) {
    int32_t n = lib.ChatApplyTemplate(tmpl.c_str(), chat.data(), chat.size(), addAssistant,
                                      buf.data(), static_cast<int32_t>(buf.size()));
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) <= buf.size()) return std::string(buf.data(), n);
    buf.assign(static_cast<size_t>(n), '\0');
  }
  return std::nullopt;
}

// The null name argument asks for the model's default template.
std::string ModelTemplate(const LlamaLib& lib, const llama_model* model) {
  if (!lib.ModelChatTemplate || model == nullptr) return "";
  const char* t = lib.ModelChatTemplate(model, nullptr);
  return t ? std::string(t) : std::string();
}

// /proc/self/exe resolves to the running executable on Linux. If that fails, or no library sits
// beside it, the bare name leaves the search to dlopen.
std::string DefaultLibPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto candidate = exe.parent_path() / "libllama.so";
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return "libllama.so";
}

}  // namespace zelto::bridge
