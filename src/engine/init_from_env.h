// Choice of the inference provider from the environment at start-up, and the
// engine's defaults that other modules read.
#pragma once

#include <memory>

#include "engine/provider.h"

namespace zelto::engine {

// The provider INFERENCE_BACKEND asks for: a null pointer with no error in
// "ollama" mode (requests go to Ollama). Errors read
// "zelto/engine: init <backend> backend: <cause>".
Result<std::shared_ptr<Provider>> InitFromEnv();

struct RepeatPenaltyDefaults {
  double penalty;  // ZELTO_REPEAT_PENALTY when > 0, else 1.1
  int lastN;       // ZELTO_REPEAT_LAST_N when >= 0, else 64
};
RepeatPenaltyDefaults DefaultRepeatPenalty();

}  // namespace zelto::engine
