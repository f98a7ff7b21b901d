// GET /engine/status and GET /engine/live: what the engine is, and what it does now.
#include "engine/live_activity.h"
#include "engine/load_progress.h"
#include "engine/provider.h"
#include "server/engine_status.h"
#include "server/hot_swap.h"
#include "server/router.h"
#include "server/writers.h"

namespace zelto::server {

void router::handle_engine_status(const Request& req, Response& res, RequestContext&) {
  if (req.method != "GET") return writeMethodNotAllowed(res);
  nlohmann::ordered_json encoded = GetEngineStatus(provider.get());
  // The reply is a plain object (members in name order) with the last load failure
  // added while no load runs.
  json::Json reply = encoded;
  if (std::optional<Error> failure = loadCoord.LastLoadFailure()) {
    reply["last_load_error"] = failure->message();
    if (std::optional<zeltoFix> fix = zeltoFixForLocalLoad(*failure)) reply["last_load_fix"] = ToJson(*fix);
  }
  write_json(res, 200, reply);
}

void router::handle_engine_live(const Request& req, Response& res, RequestContext&) {
  if (req.method != "GET") return writeMethodNotAllowed(res);
  engine::TickLoadSeconds();
  auto* active = dynamic_cast<engine::ActiveModel*>(provider.get());
  const bool loaded = active && active->ActiveModelLoaded();
  // Slot (request log): the ten newest entries of List(), newest first, as
  // LiveRequestItem (time, client, tokens, speed, result).
  std::vector<engine::LiveRequestItem> recent;
  nlohmann::ordered_json reply = engine::LiveSnapshotNow(loaded, std::move(recent));
  write_json(res, 200, reply);
}

}  // namespace zelto::server
