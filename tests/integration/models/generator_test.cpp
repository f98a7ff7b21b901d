// The generator's command line: realistic models load and run, output is reproducible,
// and bad requests fail without leaving a file behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "llama_runner.h"
#include "support/temp_dir.h"
#include "support/test_models.h"

namespace zelto::testing {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  int exit_code = -1;
  std::string output;
};

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

RunResult RunGen(const std::vector<std::string>& args) {
  std::string cmd = Quoted(ZELTO_TEST_GGUF_GEN);
  for (const std::string& a : args) cmd += " " + Quoted(a);
  cmd += " 2>&1";
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Vocab(const char* name) {
  return std::string(ZELTO_TEST_VOCAB_DIR) + "/ggml-vocab-" + name + ".gguf";
}

std::string ReadAll(const fs::path& p) {
  std::string data(fs::file_size(p), '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return in ? data : std::string();
}

// Loads a random-weight model, checks its shape and runs a prompt plus one token.
void ExpectRealisticRuns(const std::string& path, const char* file_type) {
  LlamaRunner r(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Meta("general.architecture"), "qwen2");
  EXPECT_EQ(r.Meta("general.file_type"), file_type);
  EXPECT_EQ(llama_model_n_layer(r.model()), 4);
  EXPECT_EQ(llama_model_n_embd(r.model()), 256);
  EXPECT_EQ(llama_vocab_n_tokens(r.vocab()), 151936);
  std::optional<std::string> prompt = r.ApplyTemplate({{"user", "Hello"}}, true);
  ASSERT_TRUE(prompt.has_value());
  Reply reply = r.Generate(*prompt, 1);
  ASSERT_EQ(reply.tokens.size(), 1u);
  EXPECT_GE(reply.tokens[0], 0);
  EXPECT_LT(reply.tokens[0], 151936);
}

TEST(Generator, RealisticModelsLoadAndDecode) {
  {
    SCOPED_TRACE("f16 from TestModel");
    ExpectRealisticRuns(TestModel("realistic"), "1");
  }
  SCOPED_TRACE("q8_0");
  TempDir dir;
  const std::string out = (dir / "bench-q8.gguf").string();
  RunResult r = RunGen({"--variant", "realistic", "--vocab", Vocab("qwen2"), "--out", out,
                        "--params", "40M", "--type", "q8_0", "--seed", "7"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ExpectRealisticRuns(out, "7");
  // Q8_0 stores a 32-value block in 34 bytes: well under the F16 file of the same shape.
  EXPECT_LT(fs::file_size(out), fs::file_size(TestModel("realistic")) * 6 / 10);
}

TEST(Generator, SameArgumentsWriteTheSameBytes) {
  TempDir dir;
  const std::string a = (dir / "a.gguf").string(), b = (dir / "b.gguf").string();
  const std::vector<std::string> think = {"--variant", "think", "--vocab", Vocab("qwen2"), "--out"};
  ASSERT_EQ(RunGen({think[0], think[1], think[2], think[3], think[4], a}).exit_code, 0);
  ASSERT_EQ(RunGen({think[0], think[1], think[2], think[3], think[4], b}).exit_code, 0);
  EXPECT_TRUE(ReadAll(a) == ReadAll(b)) << "think";
  // Seeded random weights too: the same arguments TestModel() uses for "realistic".
  RunResult r = RunGen({"--variant", "realistic", "--vocab", Vocab("qwen2"), "--params", "0.05B",
                        "--type", "f16", "--seed", "42", "--out", a});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(ReadAll(a) == ReadAll(TestModel("realistic"))) << "realistic";
}

TEST(Generator, RejectsWhatItCannotBuildAndLeavesNoFile) {
  TempDir dir;
  const std::string out = (dir / "m.gguf").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  const Case cases[] = {
      // A memoryless model cannot say the same token twice in one reply.
      {{"--variant", "script", "--vocab", Vocab("qwen2"), "--out", out, "--text", "one two two"}, 1,
       "occurs twice"},
      // "\n" ends the ChatML generation prompt, so it must start the reply, not sit in it.
      {{"--variant", "script", "--vocab", Vocab("qwen2"), "--out", out, "--text", "Hi\nthere"}, 1,
       "last token of the generation prompt"},
      {{"--variant", "script", "--vocab", Vocab("qwen2"), "--out", out, "--text", "Hi<|im_end|>"}, 1,
       "end-of-generation"},
      // The qwen2 vocabulary has no single <turn|> token.
      {{"--variant", "gemma4", "--vocab", Vocab("qwen2"), "--out", out}, 1, "end-of-turn"},
      {{"--variant", "ok", "--vocab", (dir / "missing.gguf").string(), "--out", out}, 1, "cannot read"},
      {{"--variant", "ok", "--vocab", Vocab("qwen2"), "--out", (dir / "no" / "such" / "m.gguf").string()},
       1, "cannot create"},
      {{"--variant", "chatty", "--vocab", Vocab("qwen2"), "--out", out}, 2, "unknown variant"},
      {{"--variant", "ok", "--vocab", Vocab("qwen2")}, 2, "required"},
      {{"--variant", "realistic", "--vocab", Vocab("qwen2"), "--out", out, "--type", "q4"}, 2, "--type"},
      {{"--variant", "realistic", "--vocab", Vocab("qwen2"), "--out", out, "--params", "lots"}, 2, "--params"},
      {{"--variant", "ok", "--vocab", Vocab("qwen2"), "--out", out, "--seed"}, 2, "needs a value"},
      // The nonsense reply needs more one-hot slots than 16 dimensions hold.
      {{"--variant", "nonsense", "--vocab", Vocab("qwen2"), "--out", out, "--hidden", "16"}, 1,
       "at least 32"},
      {{"--variant", "ok", "--vocab", Vocab("qwen2"), "--out", out, "--hidden", "20"}, 1, "multiple of 16"},
      {{"--variant", "ok", "--vocab", Vocab("qwen2"), "--out", out, "--blocks", "0"}, 2, "bad --blocks"},
  };
  for (const Case& c : cases) {
    RunResult r = RunGen(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out)) << r.output;
  }
}

TEST(Generator, CachedModelIsReusedUntilTheGeneratorChanges) {
  const std::string path = TestModel("ok");
  const auto written = fs::last_write_time(path);
  EXPECT_EQ(TestModel("ok"), path);
  EXPECT_EQ(fs::last_write_time(path), written);
  // A cached file older than the generator was made by an older script: made again.
  const auto generator_time = fs::last_write_time(ZELTO_TEST_GGUF_GEN);
  fs::last_write_time(path, generator_time - std::chrono::hours(1));
  EXPECT_EQ(TestModel("ok"), path);
  EXPECT_GE(fs::last_write_time(path), generator_time);
}

}  // namespace
}  // namespace zelto::testing
