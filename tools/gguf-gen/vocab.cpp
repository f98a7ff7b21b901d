/*
 * Wraps a vocabulary-only GGUF file. Open reads the raw metadata with gguf and loads the file in
 * libllama as vocab-only, after a one-time library setup that lets only error logs through.
 * Tokenizing, piece lookup and the end-of-generation test go through the libllama vocab handle,
 * while CopyTokenizerKeys copies from the raw gguf metadata.
 */
#include "vocab.h"

#include <gguf.h>
#include <llama.h>

#include <mutex>

namespace zelto::ggufgen {
namespace {

void QuietLog(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

// call_once makes repeated Opens set up the backend only once.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(QuietLog, nullptr);
    llama_backend_init();
  });
}

}  // namespace

Result<std::unique_ptr<Vocab>> Vocab::Open(const std::string& path) {
  InitLibraryOnce();
  std::unique_ptr<Vocab> v(new Vocab());
  // no_alloc reads the metadata without loading tensor data.
  gguf_init_params gp{/*no_alloc=*/true, /*ctx=*/nullptr};
  v->meta_ = gguf_init_from_file(path.c_str(), gp);
  // On any early error the unique_ptr destroys the partly built Vocab, and the destructor frees
  // only the handles already set.
  if (!v->meta_) return Error("cannot read vocabulary GGUF " + path);
  // Checked before the libllama load, so a file without a tokenizer gets this specific message.
  if (gguf_find_key(v->meta_, "tokenizer.ggml.tokens") < 0) {
    return Error("no tokenizer in " + path);
  }
  llama_model_params mp = llama_model_default_params();
  mp.vocab_only = true;
  v->model_ = llama_model_load_from_file(path.c_str(), mp);
  if (!v->model_) return Error("libllama cannot load the vocabulary " + path);
  v->vocab_ = llama_model_get_vocab(v->model_);
  return v;
}

Vocab::~Vocab() {
  if (model_) llama_model_free(model_);
  if (meta_) gguf_free(meta_);
}

int32_t Vocab::size() const { return llama_vocab_n_tokens(vocab_); }

std::vector<int32_t> Vocab::Tokenize(const std::string& text) const {
  // Starts at text length + 8. A negative result gives the needed count, and the call is retried
  // once with that size.
  std::vector<llama_token> out(text.size() + 8);
  int32_t n = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), out.data(),
                             static_cast<int32_t>(out.size()), /*add_special=*/false,
                             /*parse_special=*/true);
  if (n < 0) {
    out.resize(static_cast<size_t>(-n));
    n = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), out.data(),
                       static_cast<int32_t>(out.size()), false, true);
  }
  // Any other failure gives an empty result.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Vocab::Piece(int32_t token) const {
  char buf[256];
  int32_t n = llama_token_to_piece(vocab_, token, buf, sizeof buf, 0, /*special=*/true);
  // A piece that does not fit the 256-byte buffer comes back empty.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool Vocab::IsEndOfGeneration(int32_t token) const { return llama_vocab_is_eog(vocab_, token); }

// Copies every key into a temporary context, removes non-tokenizer keys and the chat template,
// then copies the rest into `out`. Keys are collected before any removal because removing shifts
// the indices being walked.
void Vocab::CopyTokenizerKeys(gguf_context* out) const {
  gguf_context* tmp = gguf_init_empty();
  gguf_set_kv(tmp, meta_);
  std::vector<std::string> drop;
  for (int64_t i = 0; i < gguf_get_n_kv(tmp); i++) {
    std::string key = gguf_get_key(tmp, i);
    // rfind(prefix, 0) == 0 tests for the prefix.
    if (key.rfind("tokenizer.", 0) != 0 || key == "tokenizer.chat_template") drop.push_back(key);
  }
  for (const std::string& key : drop) gguf_remove_key(tmp, key.c_str());
  gguf_set_kv(out, tmp);
  gguf_free(tmp);
}

}  // namespace zelto::ggufgen
