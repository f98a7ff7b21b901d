// gguf-gen: writes deterministic GGUF models for tests and benchmarks.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "realistic_model.h"
#include "scripted_model.h"
#include "variants.h"
#include "vocab.h"

namespace zelto::ggufgen {
namespace {

// params and type default to 0.5B and f16, and seed defaults to 42. shape keeps ScriptedShape's
// own defaults unless --hidden or --blocks overrides them.
struct Options {
  std::string variant;
  std::string vocab;
  std::string out;
  std::string text;
  std::string params = "0.5B";
  std::string type = "f16";
  ScriptedShape shape;
  uint64_t seed = 42;
};

// Each newline is written as the two characters \n, so a token piece or a reply stays on one
// output line.
std::string Printable(const std::string& piece) {
  std::string out;
  for (char c : piece) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

void PrintHelp() {
  std::printf(
      "usage: gguf-gen --variant NAME --vocab VOCAB.gguf --out FILE.gguf [options]\n"
      "\n"
      "Writes a GGUF model for tests. The same arguments always give the same file.\n"
      "\n"
      "Scripted variants: a one-block \"llama\" model whose next token depends only on\n"
      "the current one, so it replies a fixed script to any prompt, even when sampled\n"
      "at a usual temperature. Tokenizer and vocabulary come from VOCAB.gguf.\n");
  // Each scripted variant gets three lines: its summary, its reply with how it ends (a cycle
  // repeats, otherwise the end marker follows), and the vocabulary file it needs.
  for (const ScriptedVariant& v : ScriptedVariants()) {
    const std::string ending = v.cycle ? " repeated forever" : " then " + v.end_marker;
    std::printf("  %-10s %s\n  %-10s reply \"%s\"%s\n  %-10s vocabulary %s\n", v.name.c_str(),
                v.summary.c_str(), "", Printable(v.reply).c_str(), ending.c_str(), "", v.vocab.c_str());
  }
  std::printf(
      "  realistic  random weights in the shape of a real model (\"qwen2\" architecture),\n"
      "             for benchmarks; random replies\n"
      "             vocabulary ggml-vocab-qwen2.gguf\n"
      "\n"
      "Options:\n"
      "  --text TEXT    reply of a scripted variant instead of its own; every token of\n"
      "                 TEXT must be distinct\n"
      "  --hidden N     scripted: embedding size, a multiple of 16 (default: the\n"
      "                 smallest that fits); 128 makes a file of about 80 MB\n"
      "  --blocks N     scripted: number of (pass-through) blocks, default 1\n"
      "  --params N     realistic: parameter count such as 0.05B, 100M, 0.5B (default\n"
      "                 0.5B); the nearest of the shapes 0.05B, 0.1B, 0.5B, 1.5B, 3B\n"
      "  --type T       realistic: f16 (default) or q8_0\n"
      "  --seed N       realistic: seed of the weights (default 42)\n"
      "  --help         this text\n"
      "\n"
      "Exit status: 0 written, 1 failed, 2 bad arguments.\n");
}

// strtoll must consume the whole text and give a value above zero: "12" passes, while "12x", ""
// and "0" fail.
bool ParsePositive(const std::string& text, int64_t* value) {
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && *value > 0;
}

// Exit status 2 means bad arguments and 1 means a failed run, as the help text states.
int Usage(const std::string& message) {
  std::fprintf(stderr, "gguf-gen: %s (see --help)\n", message.c_str());
  return 2;
}

int Fail(const Error& error) {
  std::fprintf(stderr, "gguf-gen: %s\n", error.message().c_str());
  return 1;
}

// Builds the token script from the vocabulary, the variant and the optional --text, then writes
// the model. On success, it prints each script token as its id and quoted piece.
int RunScripted(const Options& o, const ScriptedVariant& variant, const Vocab& vocab) {
  Result<ReplyScript> script = BuildReplyScript(vocab, variant, o.text);
  if (!script.ok()) return Fail(script.error());
  Result<ScriptedModelInfo> info = WriteScriptedModel(vocab, variant, *script, o.shape, o.out);
  if (!info.ok()) return Fail(info.error());
  std::printf("wrote %s: variant %s, n_embd %lld, %lld blocks, %s of %zu tokens:", o.out.c_str(),
              variant.name.c_str(), static_cast<long long>(info->n_embd),
              static_cast<long long>(o.shape.blocks),
              script->cycle ? "cycle" : "reply", script->tokens.size());
  for (int32_t t : script->tokens) std::printf(" %d'%s'", t, Printable(vocab.Piece(t)).c_str());
  std::printf("\n");
  return 0;
}

// Only --params, --type, --seed and --out are used. The parameter count picks the nearest built-in
// shape for this vocabulary size, and the printed count is computed from that shape, so it can
// differ from the request.
int RunRealistic(const Options& o, const Vocab& vocab) {
  double params = 0;
  if (!ParseParamCount(o.params, &params)) return Usage("bad --params " + o.params);
  ggml_type type;
  if (o.type == "f16") type = GGML_TYPE_F16;
  else if (o.type == "q8_0") type = GGML_TYPE_Q8_0;
  else return Usage("bad --type " + o.type + " (f16 or q8_0)");
  RealisticShape shape = NearestShape(params, vocab.size());
  Status s = WriteRealisticModel(vocab, shape, type, o.seed, o.out);
  if (!s.ok()) return Fail(s.error());
  std::printf("wrote %s: realistic %s (%lld parameters), n_embd %lld, %lld blocks, ffn %lld, "
              "%lld heads, %lld kv heads, %s, seed %llu\n",
              o.out.c_str(), shape.label, static_cast<long long>(ParameterCount(shape, vocab.size())),
              static_cast<long long>(shape.n_embd), static_cast<long long>(shape.n_layer),
              static_cast<long long>(shape.n_ff), static_cast<long long>(shape.n_head),
              static_cast<long long>(shape.n_head_kv), o.type.c_str(),
              static_cast<unsigned long long>(o.seed));
  return 0;
}

int Run(int argc, char** argv) {
  Options o;
  // Each flag takes the next argument as its value. --help returns at once wherever it appears,
  // but arguments before it are checked first.
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    }
    std::string* target = nullptr;
    // seed, hidden and blocks are declared inside the loop and parsed right after their value is
    // stored, so a bad number is reported with the flag that gave it.
    std::string seed, hidden, blocks;
    if (arg == "--variant") target = &o.variant;
    else if (arg == "--vocab") target = &o.vocab;
    else if (arg == "--out") target = &o.out;
    else if (arg == "--text") target = &o.text;
    else if (arg == "--params") target = &o.params;
    else if (arg == "--type") target = &o.type;
    else if (arg == "--seed") target = &seed;
    else if (arg == "--hidden") target = &hidden;
    else if (arg == "--blocks") target = &blocks;
    else return Usage("unknown argument " + arg);
    // A flag in last position has no value to take.
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    *target = argv[++i];
    if (target == &seed) {
      char* end = nullptr;
      o.seed = std::strtoull(seed.c_str(), &end, 10);
      // strtoull must consume the whole text, and an empty value is rejected.
      if (seed.empty() || *end != '\0') return Usage("bad --seed " + seed);
    }
    if (target == &hidden && !ParsePositive(hidden, &o.shape.hidden)) return Usage("bad --hidden " + hidden);
    if (target == &blocks && !ParsePositive(blocks, &o.shape.blocks)) return Usage("bad --blocks " + blocks);
  }
  if (o.variant.empty() || o.vocab.empty() || o.out.empty()) {
    return Usage("--variant, --vocab and --out are required");
  }
  // The variant name is checked before the vocabulary file is opened, so an unknown variant fails
  // as a usage error without touching the file.
  const ScriptedVariant* scripted = FindScriptedVariant(o.variant);
  if (!scripted && o.variant != "realistic") return Usage("unknown variant " + o.variant);

  Result<std::unique_ptr<Vocab>> vocab = Vocab::Open(o.vocab);
  if (!vocab.ok()) return Fail(vocab.error());
  // A known scripted variant wins; otherwise the check above leaves only "realistic".
  return scripted ? RunScripted(o, *scripted, **vocab) : RunRealistic(o, **vocab);
}

}  // namespace
}  // namespace zelto::ggufgen

// The process exits with Run's status.
int main(int argc, char** argv) { return zelto::ggufgen::Run(argc, argv); }
