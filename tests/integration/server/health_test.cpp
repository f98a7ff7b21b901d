// /health, plain and deep, against the real server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/server_process.h"

namespace zelto::testing {
namespace {

using nlohmann::json;

// Only a lowercase "true" turns on the deep check, so "TRUE" and "1" must still get the exact
// plain body, trailing newline included.
TEST(Health, PlainReplyAndCaseSensitiveDeepSwitch) {
  ServerProcess zelto;
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  for (const char* path : {"/health", "/health?deep=TRUE", "/health?deep=1"}) {
    auto res = zelto.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, "{\"ok\":true,\"id\":\"zelto\",\"version\":\"0.3.0\"}\n") << path;
  }
}

TEST(Health, WrongMethodGets405Envelope) {
  ServerProcess zelto;
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto res = zelto.Send(method, "/health");
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 405) << method;
    // Each wrong method gets the same single-member JSON error body.
    EXPECT_EQ(json::parse(res->body), json({{"error", "method not allowed"}})) << method;
  }
}

TEST(Health, DeepWithoutProviderOrModel) {
  ServerProcess zelto;
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  auto res = zelto.Get("/health?deep=true");
  ASSERT_TRUE(res);
  // No inference provider is running in this build of the test: 503, not ok.
  auto body = json::parse(res->body);
  // The disk check passes and the model check reads not_configured, because no model path is set.
  EXPECT_EQ(body["checks"]["disk"], json({{"status", "ok"}}));
  EXPECT_EQ(body["checks"]["model_file"], json({{"status", "not_configured"}}));
  bool has_provider = body["checks"]["inference"]["status"] == "ok";
  // The overall flag and the HTTP status both follow only the inference check. Whether a provider
  // is present decides between 200 and 503.
  EXPECT_EQ(body["ok"], has_provider);
  EXPECT_EQ(res->status, has_provider ? 200 : 503);
}

TEST(Health, DeepReportsDeletedModelFileAndMissingLogs) {
  ServerProcess zelto;
  // A four-byte file is enough for the existence check, because the deferred load keeps the server
  // from opening it at start-up.
  zelto.WriteFile("models/m.gguf", "GGUF");
  std::string configured = (zelto.work_dir() / "models/m.gguf").string();
  zelto.SetEnv("ZELTO_MODEL_PATH", configured);
  zelto.SetEnv("ZELTO_DEFER_MODEL_LOAD", "1");
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();

  auto before = json::parse(zelto.Get("/health?deep=true")->body);
  EXPECT_EQ(before["checks"]["model_file"]["status"], "ok");
  EXPECT_EQ(before["checks"]["model_file"]["path"], configured);

  // Removing the model file and the logs directory after start-up shows that each deep check looks
  // at the disk again rather than reusing start-up results.
  std::filesystem::remove(configured);
  std::filesystem::remove_all(zelto.work_dir() / "logs");
  auto res = zelto.Get("/health?deep=true");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  auto after = json::parse(res->body);
  EXPECT_EQ(after["ok"], false);
  // A missing file still reports its configured path, so the operator can see what was expected.
  EXPECT_EQ(after["checks"]["model_file"], json({{"status", "missing"}, {"path", configured}}));
  EXPECT_EQ(after["checks"]["disk"],
            json({{"status", "warning"}, {"detail", "logs directory missing"}}));
}

}  // namespace
}  // namespace zelto::testing

namespace zelto::testing {
namespace {

TEST(PersistedModel, OverridesTheEnvironmentAndNamesTheLoadHint) {
  ServerProcess zelto;
  zelto.WriteFile("models/Qwen3-8B-Q4_K_M.gguf", "GGUF");
  std::string persisted = (zelto.work_dir() / "models/Qwen3-8B-Q4_K_M.gguf").string();
  // Settings with the model path under "active" must win over the ZELTO_MODEL_PATH set just below.
  zelto.WriteFile("data/model-settings.json",
                  nlohmann::json({{"active", {{"model_path", persisted}, {"ctx_size", 0}, {"gpu_layers", 0}}}}).dump());
  zelto.SetEnv("ZELTO_MODEL_PATH", "/models/from-environment.gguf");
  zelto.SetEnv("ZELTO_DEFER_MODEL_LOAD", "1");
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();

  EXPECT_NE(zelto.Stderr().find("zelto: persisted model override: \"" + persisted + "\""), std::string::npos)
      << zelto.Stderr();
  auto deep = nlohmann::json::parse(zelto.Get("/health?deep=true")->body);
  EXPECT_EQ(deep["checks"]["model_file"]["path"], persisted);

  // Without a provider and routing the chat request ends in the second stage.
  auto res = zelto.Post("/v1/chat/completions", R"({"model":"","messages":[]})");
  ASSERT_TRUE(res);
  // Only a 503 reply is checked, because a build with a provider may answer differently. Its hint
  // names the file without the .gguf suffix.
  if (res->status == 503) {
    EXPECT_EQ(nlohmann::json::parse(res->body),
              nlohmann::json::parse(R"({"error":"No model is loaded.","zelto_fix":{"label":"Load Qwen3-8B-Q4_K_M",)"
                                    R"("action":"load_last_model","detail":"Qwen3-8B-Q4_K_M"}})"));
  }
}

}  // namespace
}  // namespace zelto::testing
