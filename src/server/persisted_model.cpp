// Where the error writers learn the persisted model choice.
#include "config/model_settings.h"
#include "server/writers.h"

namespace zelto::server {

std::string PersistedModelPath() { return config::LoadModelSettings().ModelPath; }

}  // namespace zelto::server
