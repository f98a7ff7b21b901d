/*
 * Readers of the default model share mu; SetDefaultModel holds it alone.
 */
#include "server/router.h"

namespace zelto::server {

std::string router::DefaultModel() const {
  std::shared_lock lock(mu);
  return defaultModel;
}

void router::SetDefaultModel(std::string path) {
  std::unique_lock lock(mu);
  defaultModel = std::move(path);
}

}  // namespace zelto::server
