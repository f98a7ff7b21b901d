// Start-up of inference: refuses configurations that cannot work, creates the
// provider and tells the user in the log what the server will do.
//
// Called once from the start-up sequence on the main thread, before anything
// listens.
#pragma once

#include <memory>
#include <string>

#include "engine/provider.h"
#include "util/error.h"

namespace zelto::app {

// The provider (null in modes without a local engine), or a fatal error whose
// message is meant for the log; start-up then exits with status 1.
Result<std::shared_ptr<engine::Provider>> startInferenceEngine();

// With no model path, no defer switch of the user's and no cloud key, sets
// ZELTO_DEFER_MODEL_LOAD to "1" so that the server starts without a model.
void applyDeferredLoadDefault();

// INFERENCE_BACKEND trimmed and lower-cased; "vulkan" when empty.
std::string normalizedInferenceBackend();

// The fatal start-up checks of a mode.
Status validateInferenceConfig(const std::string& mode);

// Logs the outcome of provider creation; an error is fatal.
Status logInferenceStartup(const std::string& mode, const engine::Provider* provider,
                           const Status& initError);

}  // namespace zelto::app
