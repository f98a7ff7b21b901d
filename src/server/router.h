// The `router`: the one record every HTTP handler works on. Created once at
// start-up and alive for the whole process.
//
// Threading: handlers run concurrently. `defaultModel` is read under the shared
// lock of `mu` and written under its exclusive lock; `provider` is set before
// serving and then only read (the provider serialises its own work). Other members
// state their own rules.
//
// Handlers are methods, one source file per area (webui.cpp, health.cpp,
// chat_completions.cpp, ...). Each checks its method first and answers 405 with
// the error envelope "method not allowed".
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "net/handler.h"
#include "server/load_coordinator.h"
#include "server/speed_test.h"

namespace zelto::engine {
class Provider;
}

namespace zelto::server {

using net::Request;
using net::RequestContext;
using net::Response;

struct router {
  // The inference provider created at start-up; null in "ollama" mode.
  std::shared_ptr<engine::Provider> provider;

  // prompts: the role prompts store, opened from data/prompts.json (its module
  // adds the member).

  mutable std::shared_mutex mu;  // guards defaultModel
  // Held by the post-load speed test for its whole run; model loads are
  // serialised by the provider's own load lock.
  std::mutex loadMu;
  std::string defaultModel;  // guarded by mu

  // Background work that uses the members above: declared last, so it is joined
  // before anything it touches goes away.
  // The single background model load and its last failure.
  loadCoordinator loadCoord;
  // The speed measurement after a background load.
  PostLoadSpeedTest speedTest;

  // defaultModel under the shared lock / the exclusive lock.
  std::string DefaultModel() const;
  void SetDefaultModel(std::string path);

  // ---- handlers (route table in routes.cpp) ----
  void handle_webui(const Request& req, Response& res, RequestContext& ctx);
  void handle_health(const Request& req, Response& res, RequestContext& ctx);
  void handle_v1_chat_completions(const Request& req, Response& res, RequestContext& ctx);

  // Declared for the areas that define them; register a route only once its
  // definition exists.
  void handle_tool_json(const Request& req, Response& res, RequestContext& ctx);
  void handle_addons_sidebar(const Request& req, Response& res, RequestContext& ctx);
  void handle_engine_status(const Request& req, Response& res, RequestContext& ctx);
  void handle_engine_live(const Request& req, Response& res, RequestContext& ctx);
  void handle_version(const Request& req, Response& res, RequestContext& ctx);
  void handle_v1_models(const Request& req, Response& res, RequestContext& ctx);
  void handle_models_list(const Request& req, Response& res, RequestContext& ctx);
  void handle_models_default(const Request& req, Response& res, RequestContext& ctx);
  void handle_models_load(const Request& req, Response& res, RequestContext& ctx);
  void handle_models_unload(const Request& req, Response& res, RequestContext& ctx);
  void handle_models_search(const Request& req, Response& res, RequestContext& ctx);
  void handle_models_files(const Request& req, Response& res, RequestContext& ctx);
  void handle_models_download(const Request& req, Response& res, RequestContext& ctx);
  void handle_models_downloads(const Request& req, Response& res, RequestContext& ctx);
  void handle_config_prompts(const Request& req, Response& res, RequestContext& ctx);
  void handle_config_mode(const Request& req, Response& res, RequestContext& ctx);
  void handle_config_features(const Request& req, Response& res, RequestContext& ctx);
  void handle_config_connectors(const Request& req, Response& res, RequestContext& ctx);
  void handle_config_settings(const Request& req, Response& res, RequestContext& ctx);
  void handle_config_backends_reload(const Request& req, Response& res, RequestContext& ctx);
  void handle_config_peers(const Request& req, Response& res, RequestContext& ctx);
  void handle_request_log(const Request& req, Response& res, RequestContext& ctx);
  void handle_config_model_folders(const Request& req, Response& res, RequestContext& ctx);
  void handle_models_scan_pc(const Request& req, Response& res, RequestContext& ctx);
  void handle_models_recommended(const Request& req, Response& res, RequestContext& ctx);
};

}  // namespace zelto::server
