/*
 * Wraps one libllama model for tests. The constructor loads it on the CPU after a process-wide
 * init, and the query methods read its template, metadata and vocabulary. ApplyTemplate builds a
 * prompt string; Generate tokenizes it, prefills it in one batch, then decodes one sampled token
 * at a time, turning each into text with Piece. The model pointer is the only state kept between
 * calls, while contexts and samplers live only inside Generate.
 */
#include "llama_runner.h"

#include <mutex>

namespace zelto::testing {
namespace {

// Lets only error-level library messages through to standard error, so test output stays readable.
void QuietLog(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

// call_once makes this run a single time per process, whatever the number of runners or threads,
// and installs the log hook before the backend starts.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(QuietLog, nullptr);
    llama_backend_init();
  });
}

// Deleters that let unique_ptr release the context and sampler on every return path of Generate.
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

}  // namespace

LlamaRunner::LlamaRunner(const std::string& path) {
  InitOnce();
  llama_model_params mp = llama_model_default_params();
  // Zero offloaded layers keeps every run on the CPU. A failed load leaves model_ null, which ok()
  // reports.
  mp.n_gpu_layers = 0;
  model_ = llama_model_load_from_file(path.c_str(), mp);
}

LlamaRunner::~LlamaRunner() {
  if (model_) llama_model_free(model_);
}

std::string LlamaRunner::ChatTemplate() const {
  const char* t = llama_model_chat_template(model_, nullptr);
  return t ? t : "";
}

std::string LlamaRunner::Meta(const char* key) const {
  char buf[256];
  // A negative count means the key is absent, which is returned as an empty string.
  int32_t n = llama_model_meta_val_str(model_, key, buf, sizeof buf);
  return n < 0 ? "" : std::string(buf);
}

std::optional<std::string> LlamaRunner::ApplyTemplate(
    const std::vector<std::pair<std::string, std::string>>& role_content, bool add_assistant) const {
  std::vector<llama_chat_message> chat;
  for (const auto& [role, content] : role_content) chat.push_back({role.c_str(), content.c_str()});
  const std::string tmpl = ChatTemplate();
  std::vector<char> buf(4096);
  int32_t n = llama_chat_apply_template(tmpl.c_str(), chat.data(), chat.size(), add_assistant,
                                        buf.data(), static_cast<int32_t>(buf.size()));
  // The call returns the full formatted length even when that exceeds the buffer, so a longer
  // result is formatted again into a buffer of exactly that size.
  if (n > static_cast<int32_t>(buf.size())) {
    buf.resize(static_cast<size_t>(n));
    n = llama_chat_apply_template(tmpl.c_str(), chat.data(), chat.size(), add_assistant,
                                  buf.data(), static_cast<int32_t>(buf.size()));
  }
  // Zero or a negative count, as for a template the library cannot format, becomes nullopt.
  if (n <= 0) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::vector<llama_token> LlamaRunner::Tokenize(const std::string& text, bool add_special) const {
  const bool add_bos = add_special && llama_vocab_get_add_bos(vocab());
  std::vector<llama_token> out(text.size() + 8);
  int32_t n = llama_tokenize(vocab(), text.data(), static_cast<int32_t>(text.size()), out.data(),
                             static_cast<int32_t>(out.size()), add_bos, /*parse_special=*/true);
  // A negative count, returned when the buffer is too small, yields an empty vector.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string LlamaRunner::Piece(llama_token token) const {
  char buf[256];
  int32_t n = llama_token_to_piece(vocab(), token, buf, sizeof buf, 0, /*special=*/true);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Reply LlamaRunner::Generate(const std::string& prompt, int max_tokens, float temperature,
                            uint32_t seed) const {
  Reply reply;
  llama_context_params cp = llama_context_default_params();
  // The 1024 slots must hold the prompt plus every generated token. The batch size matches, so the
  // whole prompt prefills in a single decode.
  cp.n_ctx = 1024;
  cp.n_batch = 1024;
  cp.n_threads = 1;
  cp.n_threads_batch = 1;
  std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(model_, cp));
  if (!ctx) return reply;

  std::unique_ptr<llama_sampler, SamplerFree> chain(
      llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (temperature > 0) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(seed));
  } else {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
  }

  std::vector<llama_token> tokens = Tokenize(prompt, /*add_special=*/true);
  if (tokens.empty() || llama_decode(ctx.get(), llama_batch_get_one(tokens.data(),
                                     static_cast<int32_t>(tokens.size()))) != 0) {
    return reply;
  }
  // Each sampled token is recorded before the end-of-generation check, so tokens keeps the final
  // marker while text never gets its piece. A failed decode stops the loop without setting ended.
  for (int i = 0; i < max_tokens; i++) {
    llama_token next = llama_sampler_sample(chain.get(), ctx.get(), -1);
    reply.tokens.push_back(next);
    if (llama_vocab_is_eog(vocab(), next)) {
      reply.ended = true;
      break;
    }
    reply.text += Piece(next);
    if (llama_decode(ctx.get(), llama_batch_get_one(&next, 1)) != 0) break;
  }
  return reply;
}

}  // namespace zelto::testing
