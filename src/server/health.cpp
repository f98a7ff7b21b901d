// GET /health: liveness, and with ?deep=true the state of the engine, the log
// folder and the default model file.
#include <sys/stat.h>

#include "auth/http.h"
#include "server/router.h"
#include "server/writers.h"

namespace zelto::server {

namespace {

// Whether the request identifies a user (always so while authentication is off).
bool RequestIdentifiesUser(const Request& req) { return auth::CurrentUser(req).ok; }

}  // namespace

void router::handle_health(const Request& req, Response& res, RequestContext&) {
  if (req.method != "GET") return writeMethodNotAllowed(res);
  if (req.get_param_value("deep") != "true") {
    json::OrderedJson body;
    body["ok"] = true;
    body["id"] = "zelto";
    body["version"] = "0.3.0";
    return write_json(res, 200, body);
  }

  json::OrderedJson checks;
  bool has_provider = provider != nullptr;
  checks["inference"] = {{"status", has_provider ? "ok" : "unavailable"}};

  struct stat st;
  if (::stat("logs", &st) == 0 && S_ISDIR(st.st_mode)) {
    checks["disk"] = {{"status", "ok"}};
  } else {
    checks["disk"] = {{"status", "warning"}, {"detail", "logs directory missing"}};
  }

  std::string model = DefaultModel();
  json::OrderedJson model_file;
  bool model_missing = false;
  if (model.empty()) {
    model_file["status"] = "not_configured";
  } else {
    model_missing = ::stat(model.c_str(), &st) != 0;
    model_file["status"] = model_missing ? "missing" : "ok";
    if (RequestIdentifiesUser(req)) model_file["path"] = model;
  }
  checks["model_file"] = std::move(model_file);

  bool ok = has_provider && !model_missing;
  json::OrderedJson body;
  body["ok"] = ok;
  body["checks"] = std::move(checks);
  write_json(res, ok ? 200 : 503, body);
}

}  // namespace zelto::server
