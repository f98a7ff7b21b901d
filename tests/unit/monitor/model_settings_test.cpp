// The model settings store: both file layouts, damaged files left alone, atomic
// rewrites and concurrent read-modify-write cycles.
#include "config/model_settings.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace zelto::config {
namespace {

using nlohmann::json;

// Builds a profile with only GpuLayers set, so the other members keep their defaults in
// comparisons.
ModelProfile withLayers(int n) {
  ModelProfile p;
  p.GpuLayers = n;
  return p;
}

// The store file lies in a "data" directory that does not exist at the start, so the first save
// must create it.
class ModelSettingsStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "data" / "model-settings.json"; }
  void writeFile(const std::string& content) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << content;
  }
  std::string readFile() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  json fileJSON() const { return json::parse(readFile()); }

  testing::TempDir dir_;
  // Declared after dir_, so the temporary directory exists before the store's path is built from
  // it.
  ModelSettingsStore store_{dir_ / "data" / "model-settings.json"};
};

TEST_F(ModelSettingsStoreTest, NoFileReadsEmptyAndFirstSaveCreatesIt) {
  // A missing file is not an error: it reads as empty settings, no profile and an empty list.
  EXPECT_EQ(store_.LoadModelSettings(), ModelSettings{});
  EXPECT_FALSE(store_.ProfileForPath("/m/a.gguf").has_value());
  EXPECT_TRUE(store_.ListProfiles().empty());

  // The members are, in order, model path, context size, GPU layers and update time, as the
  // expected JSON shows.
  ModelSettings s{"models/a.gguf", 8192, -1, "2026-01-02T03:04:05Z"};
  ASSERT_TRUE(store_.SaveModelSettings(s).ok());
  EXPECT_EQ(store_.LoadModelSettings(), s);

  const std::string text = readFile();
  // Two-space indent, keys in member order and no trailing newline; -1 for gpu_layers is written
  // because only zero is left out.
  EXPECT_EQ(text,
            "{\n"
            "  \"active\": {\n"
            "    \"model_path\": \"models/a.gguf\",\n"
            "    \"ctx_size\": 8192,\n"
            "    \"gpu_layers\": -1,\n"
            "    \"updated_at\": \"2026-01-02T03:04:05Z\"\n"
            "  }\n"
            "}");
  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The file is created with mode 0644 and the directory it creates with 0755.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(ModelSettingsStoreTest, ZeroMembersAreLeftOutButModelPathIsAlwaysWritten) {
  ASSERT_TRUE(store_.SaveModelSettings(ModelSettings{}).ok());
  EXPECT_EQ(fileJSON(), json::parse(R"({"active":{"model_path":""}})"));

  ASSERT_TRUE(store_.SaveModelSettings({"m.gguf", 0, 0, ""}).ok());
  // Zero ctx_size, zero gpu_layers and an empty updated_at are omitted, while model_path stays
  // even when empty.
  EXPECT_EQ(fileJSON(), json::parse(R"({"active":{"model_path":"m.gguf"}})"));
  // An absent gpu_layers reads back as 0, so 0 and "not set" cannot be told apart for the active
  // settings.
  EXPECT_EQ(store_.LoadModelSettings().GpuLayers, 0);
}

TEST_F(ModelSettingsStoreTest, FlatLayoutIsReadAndRewrittenAsDocument) {
  writeFile(R"({"model_path": "C:/Models/old.gguf", "ctx_size": 4096})");
  // A flat file keeps its keys at the top level; missing members read as zero or empty.
  EXPECT_EQ(store_.LoadModelSettings(), (ModelSettings{"C:/Models/old.gguf", 4096, 0, ""}));
  EXPECT_TRUE(store_.ListProfiles().empty());

  // Any write rereads the flat file and writes it back in document form, moving the flat keys
  // under "active".
  ASSERT_TRUE(store_.TouchProfileSpeed("/abs/old.gguf", 42.5, "this PC").ok());
  json j = fileJSON();
  EXPECT_EQ(j["active"], json::parse(R"({"model_path":"C:/Models/old.gguf","ctx_size":4096})"));
  EXPECT_FALSE(j.contains("model_path"));
  EXPECT_FALSE(j.contains("ctx_size"));
  ASSERT_EQ(j["profiles"].size(), 1u);
  const json& p = j["profiles"]["/abs/old.gguf"];
  // A speed touch on a new path creates a profile holding just the three speed keys.
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p["speed_tps"], 42.5);
  EXPECT_EQ(p["speed_gpu"], "this PC");
  EXPECT_TRUE(p["speed_measured_at"].get<std::string>().ends_with("Z"));
}

TEST_F(ModelSettingsStoreTest, DocumentWithEmptyActiveTakesTopLevelModelPath) {
  writeFile(R"({"active": {"model_path": ""}, "model_path": "top.gguf", "gpu_layers": 12,
                "profiles": {"/x.gguf": {"ctx_size": 2048}}})");
  // With an empty active.model_path, the top-level model_path is used, and the top-level
  // gpu_layers of 12 is taken with it.
  EXPECT_EQ(store_.LoadModelSettings(), (ModelSettings{"top.gguf", 0, 12, ""}));
  EXPECT_EQ(store_.ProfileForPath("/x.gguf")->CtxSize, 2048u);
}

TEST_F(ModelSettingsStoreTest, MemberNamesMatchWithoutCaseAndUnknownOnesAreIgnored) {
  writeFile(R"({"Active": {"MODEL_PATH": "a.gguf", "Ctx_Size": 1024, "extra": [1,2]},
                "PROFILES": {"/a.gguf": {"Speed_TPS": 12, "Block_Count": 28, "what": null}}})");
  // Member names match without regard to case, and unknown members of any type, including arrays
  // and null, are skipped.
  EXPECT_EQ(store_.LoadModelSettings(), (ModelSettings{"a.gguf", 1024, 0, ""}));
  auto p = store_.ProfileForPath("/a.gguf");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SpeedTPS, 12);
  EXPECT_EQ(p->BlockCount, 28);
}

TEST_F(ModelSettingsStoreTest, DamagedFilesReadEmptyAndAreNeverOverwritten) {
  // The cases cover a truncated file, text that is not JSON, wrong member types, out-of-range and
  // non-integer numbers, a wrong "active" type beside profiles, a profile value of the wrong type,
  // and a top-level array.
  const std::string cases[] = {
      R"({"active": {"model_path": "a.gguf", "ctx_si)",             // truncated
      "not json at all",                                              // garbage
      R"({"active": {"model_path": 5}})",                            // wrong type
      R"({"active": {"model_path": "a", "ctx_size": -1}})",          // out of range
      R"({"active": {"model_path": "a", "ctx_size": 4096.5}})",      // not an integer
      R"({"active": "a.gguf", "profiles": {"/p.gguf": {"gpu_layers": 9}}})",
      R"({"profiles": {"/p.gguf": {"kv_type_k": "q8"}}})",
      "[1, 2, 3]",
  };
  for (const std::string& content : cases) {
    writeFile(content);
    EXPECT_EQ(store_.LoadModelSettings(), ModelSettings{}) << content;
    EXPECT_TRUE(store_.ListProfiles().empty()) << content;
    Status st = store_.SaveProfileForPath("/p.gguf", withLayers(3));
    EXPECT_FALSE(st.ok()) << content;
    EXPECT_FALSE(store_.SaveModelSettings({"b.gguf", 0, -1, ""}).ok()) << content;
    EXPECT_FALSE(store_.TouchProfileSpeed("/p.gguf", 1, "x").ok()) << content;
    // Every write failed, so the damaged bytes are still exactly as written.
    EXPECT_EQ(readFile(), content);
  }
}

TEST_F(ModelSettingsStoreTest, UnreadablePathIsNeverReplaced) {
  // A directory where the file should be cannot be read; it reads as empty and the save refuses to
  // replace it.
  std::filesystem::create_directories(file() / "inner");
  EXPECT_EQ(store_.LoadModelSettings(), ModelSettings{});
  EXPECT_FALSE(store_.SaveModelSettings({"a.gguf", 0, 0, ""}).ok());
  EXPECT_TRUE(std::filesystem::is_directory(file() / "inner"));
}

TEST_F(ModelSettingsStoreTest, FlatFileWithWrongDocumentTypesStillReadsAsFlat) {
  // "active" of the wrong type fails the document layout but the flat one holds.
  writeFile(R"({"active": 7, "model_path": "flat.gguf"})");
  EXPECT_EQ(store_.LoadModelSettings().ModelPath, "flat.gguf");
  // The save rewrites the file in document form, replacing the bad "active": 7 with the flat
  // settings.
  ASSERT_TRUE(store_.SaveProfileForPath("/f.gguf", {}).ok());
  EXPECT_EQ(fileJSON(), json::parse(R"({"active":{"model_path":"flat.gguf"},"profiles":{"/f.gguf":{}}})"));
}

TEST_F(ModelSettingsStoreTest, BlankFileIsTreatedAsMissing) {
  // Whitespace alone counts as no file, so unlike damaged content the save goes ahead.
  writeFile(" \n\t ");
  ASSERT_TRUE(store_.SaveModelSettings({"a.gguf", 0, 0, ""}).ok());
  EXPECT_EQ(store_.LoadModelSettings().ModelPath, "a.gguf");
}

TEST_F(ModelSettingsStoreTest, ProfilesRoundTripWithOptionalKeys) {
  // A profile with every member set must round-trip unchanged through save and lookup.
  ModelProfile full{20, 16384, 28, 31.25, "2026-02-03T04:05:06Z", "RTX 3060", 256, 8, 0, -1, "hand"};
  ModelProfile cpu;
  cpu.CtxSize = 4096;
  ASSERT_TRUE(store_.SaveProfileForPath("/models/full.gguf", full).ok());
  ASSERT_TRUE(store_.SaveProfileForPath("/models/cpu.gguf", cpu).ok());
  EXPECT_EQ(store_.ProfileForPath("/models/full.gguf"), full);
  // A profile with only CtxSize set is written with ctx_size alone, without zero or empty members.
  EXPECT_EQ(fileJSON()["profiles"]["/models/cpu.gguf"], json::parse(R"({"ctx_size":4096})"));
  EXPECT_EQ(store_.ListProfiles().size(), 2u);

  // A hand-written zero is present; an absent key is absent.
  writeFile(R"({"active":{"model_path":""},"profiles":{"/h.gguf":{"kv_type_k":0}}})");
  auto h = store_.ProfileForPath("/h.gguf");
  ASSERT_TRUE(h);
  // A zero written by hand reads back as a present optional, distinct from the absent KVTypeV and
  // FlashAttn.
  EXPECT_EQ(h->KVTypeK, std::optional<int32_t>(0));
  EXPECT_FALSE(h->KVTypeV.has_value());
  EXPECT_FALSE(h->FlashAttn.has_value());
}

TEST_F(ModelSettingsStoreTest, SavesReplaceWholeProfilesAndKeepTheRest) {
  ASSERT_TRUE(store_.SaveModelSettings({"a.gguf", 0, -1, ""}).ok());
  ModelProfile tuned = withLayers(10);
  tuned.NUbatch = 128;
  tuned.AutotuneNote = "n";
  ASSERT_TRUE(store_.SaveProfileForPath("/a.gguf", tuned).ok());
  // The speed test keeps the hand-set keys; the hot swap's save replaces the profile.
  ASSERT_TRUE(store_.TouchProfileSpeed("/a.gguf", 20, "GPU").ok());
  auto p = store_.ProfileForPath("/a.gguf");
  EXPECT_EQ(p->NUbatch, 128u);
  EXPECT_EQ(p->AutotuneNote, "n");
  EXPECT_EQ(p->SpeedTPS, 20);
  ASSERT_TRUE(store_.SaveProfileForPath("/a.gguf", withLayers(5)).ok());
  EXPECT_EQ(store_.ProfileForPath("/a.gguf"), withLayers(5));
  // Profile writes leave the active settings alone.
  EXPECT_EQ(store_.LoadModelSettings().ModelPath, "a.gguf");
  // Keys are compared byte for byte.
  ASSERT_TRUE(store_.SaveProfileForPath("C:/Models/a.gguf", withLayers(1)).ok());
  // Keys are compared byte for byte, so a path that differs only in case finds nothing.
  EXPECT_FALSE(store_.ProfileForPath("c:/models/a.gguf").has_value());
}

TEST_F(ModelSettingsStoreTest, HandEditsAreSeenAtTheNextOperation) {
  ASSERT_TRUE(store_.SaveProfileForPath("/a.gguf", withLayers(10)).ok());
  writeFile(R"({"active":{"model_path":""},"profiles":{"/a.gguf":{"gpu_layers":11}}})");
  // The store caches nothing: each call rereads the file, so an edit made outside it is seen at
  // once.
  EXPECT_EQ(store_.ProfileForPath("/a.gguf")->GpuLayers, 11);
}

// Eight threads each write 15 distinct profiles and touch their speeds, sometimes also saving the
// active settings. Each write rereads and rewrites the whole file, so if two writes interleaved,
// profiles or speeds would go missing. The final check needs all 120 profiles with the right
// layers and speeds.
TEST_F(ModelSettingsStoreTest, ConcurrentSavesLoseNoUpdate) {
  constexpr int kThreads = 8, kPerThread = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string path = "/m/" + std::to_string(t) + "-" + std::to_string(i) + ".gguf";
        EXPECT_TRUE(store_.SaveProfileForPath(path, withLayers(i + 1)).ok());
        EXPECT_TRUE(store_.TouchProfileSpeed(path, t + 1, "g").ok());
        if (i % 5 == 0) {
          EXPECT_TRUE(store_.SaveModelSettings({path, 0, -1, ""}).ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ProfileMap all = store_.ListProfiles();
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const ModelProfile& p = all["/m/" + std::to_string(t) + "-" + std::to_string(i) + ".gguf"];
      EXPECT_EQ(p.GpuLayers, i + 1);
      EXPECT_EQ(p.SpeedTPS, t + 1);
    }
  }
}

TEST(ModelSettingsProcessStore, UsesDataFolderUnderWorkingDirectory) {
  testing::TempDir dir;
  const auto old = std::filesystem::current_path();
  // The process-wide functions place the store at data/model-settings.json under the current
  // directory, so the test switches into a temporary one and switches back at the end.
  std::filesystem::current_path(dir.path());
  ASSERT_TRUE(SaveModelSettings({"x.gguf", 0, -1, ""}).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "model-settings.json"));
  EXPECT_EQ(LoadModelSettings().ModelPath, "x.gguf");
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace zelto::config
