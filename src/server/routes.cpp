#include "server/routes.h"

#include "singleton/http.h"

namespace zelto::server {

namespace {

using Method = void (router::*)(const Request&, Response&, RequestContext&);

net::Handler Bind(router& r, Method m) {
  return [&r, m](const Request& req, Response& res, RequestContext& ctx) { (r.*m)(req, res, ctx); };
}

}  // namespace

RouteLayers PassThroughLayers() {
  RouteLayers layers;
  layers.gate = [](std::string_view, net::Handler next) { return next; };
  layers.rate_limit = [](net::Handler next) { return next; };
  layers.request_log = [](net::Handler next) { return next; };
  return layers;
}

void RegisterRoutes(router& r, net::ServeMux& mux, const RouteLayers& layers) {
  auto open = [&](const char* path, Method m) { mux.Handle(path, Bind(r, m)); };
  auto gated = [&](const char* path, std::string_view role, Method m) {
    mux.Handle(path, layers.gate(role, Bind(r, m)));
  };

  open("/", &router::handle_webui);
  open("/health", &router::handle_health);
  // open("/tool.json", &router::handle_tool_json);
  // gated("/config/addons/sidebar", "readonly", &router::handle_addons_sidebar);
  // (add-on routes: mounted here by the add-ons module)
  gated("/engine/status", "readonly", &router::handle_engine_status);
  gated("/engine/live", "readonly", &router::handle_engine_live);
  open("/version", &router::handle_version);
  mux.Handle("/instance", singleton::HandleInstance);
  mux.Handle("/instance/shutdown", singleton::HandleShutdown);
  // gated("/v1/models", "readonly", &router::handle_v1_models);
  mux.Handle("/v1/chat/completions",
             layers.gate("readonly", layers.rate_limit(Bind(r, &router::handle_v1_chat_completions))));
  // gated("/models/list", "readonly", &router::handle_models_list);
  // gated("/models/default", "admin", &router::handle_models_default);
  // gated("/models/load", "admin", &router::handle_models_load);
  // gated("/models/unload", "admin", &router::handle_models_unload);
  // gated("/models/search", "readonly", &router::handle_models_search);
  // gated("/models/files", "readonly", &router::handle_models_files);
  // gated("/models/download", "admin", &router::handle_models_download);
  // gated("/models/downloads", "admin", &router::handle_models_downloads);
  // gated("/config/prompts", "admin", &router::handle_config_prompts);
  // gated("/config/mode", "admin", &router::handle_config_mode);
  // gated("/config/features", "readonly", &router::handle_config_features);
  // open("/config/connectors", &router::handle_config_connectors);
  // gated("/config/settings", "admin", &router::handle_config_settings);
  // gated("/config/backends/reload", "admin", &router::handle_config_backends_reload);
  // gated("/config/peers", "readonly", &router::handle_config_peers);
  // gated("/config/request-log", "readonly", &router::handle_request_log);
  // gated("/config/model-folders", "admin", &router::handle_config_model_folders);
  // gated("/models/scan-pc", "admin", &router::handle_models_scan_pc);
  // gated("/models/recommended", "readonly", &router::handle_models_recommended);
  // "/auth/me" is registered by start-up after the request log opens.
}

net::Handler RootHandler(const net::ServeMux& mux, const RouteLayers& layers) {
  return layers.request_log(
      [&mux](const Request& req, Response& res, RequestContext& ctx) { mux.Serve(req, res, ctx); });
}

}  // namespace zelto::server
