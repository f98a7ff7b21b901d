/*
 * Builds JSON replies. write_json sets the status and a body of the dumped value plus a newline.
 * writeAPIError wraps a message and an optional zeltoFix into the error envelope, and the named
 * writers fix the status, message and hint for common failures. lastUsedModelLabel derives a
 * button label from the persisted model path.
 */
#include "server/writers.h"

#include "util/paths.h"
#include "util/strings.h"

namespace zelto::server {

json::OrderedJson ToJson(const zeltoFix& fix) {
  json::OrderedJson j;
  j["label"] = fix.Label;
  j["action"] = fix.Action;
  if (!fix.Detail.empty()) j["detail"] = fix.Detail;
  return j;
}

void write_json(net::Response& res, int status, const json::Json& value) {
  res.status = status;
  res.set_content(json::Dump(value) + "\n", "application/json");
}

void write_json(net::Response& res, int status, const json::OrderedJson& value) {
  res.status = status;
  res.set_content(json::Dump(value) + "\n", "application/json");
}

void writeAPIError(net::Response& res, int status, const std::string& message,
                   const std::optional<zeltoFix>& hint) {
  json::OrderedJson body;
  body["error"] = message;
  // OrderedJson keeps insertion order, so "error" always comes before "zelto_fix".
  if (hint) body["zelto_fix"] = ToJson(*hint);
  write_json(res, status, body);
}

void writeMethodNotAllowed(net::Response& res) { writeAPIError(res, 405, "method not allowed"); }

void writeNoModelLoaded(net::Response& res) {
  std::string name = lastUsedModelLabel();
  // Example: a persisted "/models/qwen.gguf" gives label "Load qwen", action "load_last_model" and
  // detail "qwen". With nothing persisted, the label is "Load last model" and the empty detail is
  // left out.
  zeltoFix fix{name.empty() ? "Load last model" : "Load " + name, "load_last_model", name};
  writeAPIError(res, 503, "No model is loaded.", fix);
}

void writeCloudKeyMissing(net::Response& res, const std::string& provider) {
  writeAPIError(res, 502, "No key for " + provider + " yet.",
                zeltoFix{"Add key in Settings", "open_settings_keys", ""});
}

void writeCloudKeyRejected(net::Response& res, const std::string& provider) {
  writeAPIError(res, 502, provider + " said the key is wrong.",
                zeltoFix{"Check key in Settings", "open_settings_keys", ""});
}

void writeMissingModelFile(net::Response& res, const std::string& file) {
  writeAPIError(res, 404, "Can't find " + file + ". It may have been moved.",
                zeltoFix{"Scan for models again", "scan_models", ""});
}

void writeLocalModelLoadError(net::Response& res, const Error& err,
                              const std::optional<zeltoFix>& hint) {
  writeAPIError(res, 500, err.message(), hint);
}

std::string lastUsedModelLabel(std::string_view persisted_model_path) {
  std::string_view path = TrimView(persisted_model_path);
  if (path.empty()) return "";
  std::string name = BaseName(path);
  // Only a lower-case ".gguf" is stripped; "x.GGUF" keeps its suffix.
  if (HasSuffix(name, ".gguf")) name.resize(name.size() - 5);
  return name;
}

std::string lastUsedModelLabel() { return lastUsedModelLabel(PersistedModelPath()); }

}  // namespace zelto::server
