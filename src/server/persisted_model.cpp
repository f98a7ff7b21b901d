// Where the error writers learn the persisted model choice.
#include "server/writers.h"

namespace zelto::server {

std::string PersistedModelPath() {
  // Slot (model settings store): LoadModelSettings().model_path of data/model-settings.json.
  return "";
}

}  // namespace zelto::server
