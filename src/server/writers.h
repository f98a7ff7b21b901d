// JSON replies and the error envelope.
//
// The envelope is {"error": message} plus, when a hint exists, "zelto_fix": an
// actionable hint the browser interface turns into a button. Every JSON handler
// answers through these. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/handler.h"
#include "util/error.h"
#include "util/json.h"

namespace zelto::server {

struct zeltoFix {
  std::string Label;   // "label": the button caption
  std::string Action;  // "action": what the interface does
  std::string Detail;  // "detail", left out when empty
};

json::OrderedJson ToJson(const zeltoFix& fix);

// Content-Type application/json, the status, the encoding and a line break.
void write_json(net::Response& res, int status, const json::Json& value);
void write_json(net::Response& res, int status, const json::OrderedJson& value);

void writeAPIError(net::Response& res, int status, const std::string& message,
                   const std::optional<zeltoFix>& hint = std::nullopt);

// 405 "method not allowed".
void writeMethodNotAllowed(net::Response& res);

// 503 "No model is loaded." with the hint to load the last used model.
void writeNoModelLoaded(net::Response& res);
// 502 "No key for <provider> yet." / "<provider> said the key is wrong."
void writeCloudKeyMissing(net::Response& res, const std::string& provider);
void writeCloudKeyRejected(net::Response& res, const std::string& provider);
// 404 "Can't find <file>. It may have been moved." (file: a base name)
void writeMissingModelFile(net::Response& res, const std::string& file);
// 500 with the error's text and the local-load hint the caller computed
// (zeltoFixForLocalLoad of the load coordinator), if any.
void writeLocalModelLoadError(net::Response& res, const Error& err,
                              const std::optional<zeltoFix>& hint);

// The label of the persisted model choice: its file name without a final ".gguf"
// (exactly lower case); "" when no model was persisted.
std::string lastUsedModelLabel(std::string_view persisted_model_path);
std::string lastUsedModelLabel();  // of the persisted choice on disk

// The model_path of the persisted model choice ("" when none).
std::string PersistedModelPath();

}  // namespace zelto::server
