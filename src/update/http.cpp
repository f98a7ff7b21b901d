// GET /version: this build and what the last release check found.
#include "server/router.h"
#include "server/writers.h"
#include "update/version.h"

namespace zelto::server {

void router::handle_version(const Request&, Response& res, RequestContext&) {
  write_json(res, 200, update::ToJson(update::VersionState::Global().Snapshot()));
}

}  // namespace zelto::server
