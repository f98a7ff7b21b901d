/*
 * Pins the helpers that write error replies and model labels. lastUsedModelLabel turns a model
 * path into a display label, and each write* function fills a Response with a status, a JSON
 * content type and an exact body.
 */
#include "server/writers.h"

#include <gtest/gtest.h>

namespace zelto::server {
namespace {

using json::Json;

// Surrounding whitespace is trimmed and the folder dropped. Only a final lowercase ".gguf" is cut,
// so ".GGUF", ".gguf.part" and names without an extension stay as they are, and a bare ".gguf"
// leaves an empty label.
TEST(Writers, LastUsedModelLabel) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"/models/Qwen3-8B-Q4_K_M.gguf", "Qwen3-8B-Q4_K_M"},
      {"  /models/Qwen3-8B-Q4_K_M.gguf\n", "Qwen3-8B-Q4_K_M"},
      {"/models/x.GGUF", "x.GGUF"},
      {"/models/x.Gguf", "x.Gguf"},
      {"relative.gguf", "relative"},
      {"/models/name.gguf.part", "name.gguf.part"},
      {"/models/.gguf", ""},
      {"/models/noext", "noext"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(lastUsedModelLabel(path), want) << "'" << path << "'";
}

TEST(Writers, EnvelopeShapes) {
  struct Case {
    std::function<void(net::Response&)> write;
    int status;
    const char* body;
  };
  // Where present, zelto_fix follows error with label then action. The fixed-text writers fill in
  // the given provider or file name.
  const Case cases[] = {
      {[](net::Response& r) { writeMethodNotAllowed(r); }, 405, R"({"error":"method not allowed"})"},
      {[](net::Response& r) { writeNoModelLoaded(r); }, 503,
       R"({"error":"No model is loaded.","zelto_fix":{"label":"Load last model","action":"load_last_model"}})"},
      {[](net::Response& r) { writeCloudKeyMissing(r, "OpenRouter"); }, 502,
       R"({"error":"No key for OpenRouter yet.","zelto_fix":{"label":"Add key in Settings","action":"open_settings_keys"}})"},
      {[](net::Response& r) { writeCloudKeyRejected(r, "Gemini"); }, 502,
       R"({"error":"Gemini said the key is wrong.","zelto_fix":{"label":"Check key in Settings","action":"open_settings_keys"}})"},
      {[](net::Response& r) { writeMissingModelFile(r, "a.gguf"); }, 404,
       R"({"error":"Can't find a.gguf. It may have been moved.","zelto_fix":{"label":"Scan for models again","action":"scan_models"}})"},
      {[](net::Response& r) { writeLocalModelLoadError(r, Error("zelto/engine: boom"), std::nullopt); }, 500,
       R"({"error":"zelto/engine: boom"})"},
      {[](net::Response& r) {
         // The third zeltoFix field is written as "detail"; the rows without a detail show no such
         // member.
         writeLocalModelLoadError(r, Error("x"), zeltoFix{"Try CPU", "load_cpu", "m.gguf"});
       },
       500, R"({"error":"x","zelto_fix":{"label":"Try CPU","action":"load_cpu","detail":"m.gguf"}})"},
  };
  for (const auto& c : cases) {
    net::Response res;
    c.write(res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    // Exact bytes: member order is part of the envelope.
    EXPECT_EQ(res.body, std::string(c.body) + "\n");
  }
}

}  // namespace
}  // namespace zelto::server
