/*
 * Tests model path handling inside a temporary working directory that holds models/a.gguf.
 * ResolveModelPath trims the path, normalises it to an absolute path and requires the file to
 * exist. DisplayModelPath shows paths under the working directory relative to it. SameModelFile
 * compares a requested path with the provider's loaded model.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/provider.h"
#include "support/temp_dir.h"

namespace zelto::engine {
namespace {

namespace fs = std::filesystem;

// Runs the test body with the working directory set to a temporary folder.
class ModelPathTest : public ::testing::Test {
 protected:
  // The old directory is saved for TearDown to restore. wd_ is read back after the change, so
  // expected strings use the same form of the directory that the code under test sees.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    wd_ = fs::current_path().string();
    fs::create_directories("models");
    std::ofstream("models/a.gguf") << "x";
  }
  void TearDown() override { fs::current_path(old_); }

  zelto::testing::TempDir dir_;
  fs::path old_;
  std::string wd_;
};

TEST_F(ModelPathTest, ResolveCleansAndChecksExistence) {
  // Surrounding spaces and the trailing newline are trimmed, and "." and ".." segments are
  // collapsed. Doubled slashes in an absolute path also collapse.
  auto r = ResolveModelPath("  models/./sub/../a.gguf \n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, wd_ + "/models/a.gguf");
  EXPECT_EQ(*ResolveModelPath(wd_ + "//models//a.gguf"), wd_ + "/models/a.gguf");

  // A blank path is its own error. A missing file's error names the resolved absolute path.
  EXPECT_EQ(ResolveModelPath("   ").error().message(), "empty model path");
  EXPECT_EQ(ResolveModelPath("models/missing.gguf").error().message(),
            "model file not found: " + wd_ + "/models/missing.gguf");
}

TEST_F(ModelPathTest, DisplayPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {wd_ + "/models/a.gguf", "models/a.gguf"},
      {"/elsewhere/b.gguf", "/elsewhere/b.gguf"},
      {"models\\a.gguf", "models/a.gguf"},
      {" rel/x.gguf ", "rel/x.gguf"},
  };
  // Blank input gives an empty string, and backslashes become slashes. Paths outside the working
  // directory, including a file in its parent, are kept as given.
  for (const auto& c : cases) EXPECT_EQ(DisplayModelPath(c.in), c.want) << c.in;
  std::string parent = fs::path(wd_).parent_path().string() + "/other.gguf";
  EXPECT_EQ(DisplayModelPath(parent), parent);
}

// loaded and path are public, so each test sets what the provider reports as its active model.
class FakeActive : public Provider, public ActiveModel {
 public:
  std::string Backend() const override { return "fake"; }
  Result<PieceStream> Generate(const CancelToken&, std::vector<int32_t>) override {
    return ErrModelNotLoaded;
  }
  Status LoadModel(const std::string&) override { return Status(); }
  Prediction Predict(const CancelToken&, const std::string&) override { return {}; }
  Result<std::vector<int32_t>> Tokenize(const std::string&) override {
    return ErrModelNotLoaded;
  }
  void Unload() override {}
  bool ActiveModelLoaded() override { return loaded; }
  std::string ActiveModelPath() override { return path; }

  bool loaded = true;
  std::string path;
};

class FakePlain : public FakeActive {};

TEST_F(ModelPathTest, SameModelFile) {
  FakeActive p;
  p.path = wd_ + "/models/a.gguf";
  // The requested path is resolved before comparing, so relative and dotted forms match the
  // absolute loaded path. A missing requested file is an error, not false.
  EXPECT_TRUE(*SameModelFile(&p, "models/a.gguf"));
  EXPECT_TRUE(*SameModelFile(&p, "./models/../models/a.gguf"));
  EXPECT_FALSE(SameModelFile(&p, "models/none.gguf").ok());

  std::ofstream("models/b.gguf") << "y";
  EXPECT_FALSE(*SameModelFile(&p, "models/b.gguf"));
  // A loaded file that has since been deleted still compares by its path.
  p.path = wd_ + "/models/b.gguf";
  fs::remove("models/b.gguf");
  std::ofstream("models/b.gguf") << "y";
  EXPECT_TRUE(*SameModelFile(&p, "models/b.gguf"));

  // No loaded model, an empty loaded path, or a null provider each give false rather than an
  // error.
  p.loaded = false;
  EXPECT_FALSE(*SameModelFile(&p, "models/b.gguf"));
  p.loaded = true;
  p.path = "";
  EXPECT_FALSE(*SameModelFile(&p, "models/b.gguf"));
  EXPECT_FALSE(*SameModelFile(nullptr, "models/a.gguf"));
}

}  // namespace
}  // namespace zelto::engine
