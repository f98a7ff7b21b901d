// The hot swap: the one routine through which any part of the server replaces the
// model of the local provider. It chooses the load parameters (request, saved
// profile, the model loaded now), loads, saves the new profile and sets the router's
// default model. Also the user-facing hint for a failed local load.
//
// Thread-safety: callable from any worker; concurrent swaps are ordered by the
// provider's own load lock and the later one wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/router.h"
#include "server/writers.h"
#include "util/error.h"

namespace zelto::server {

struct modelSwapOptions {
  uint32_t CtxSize = 0;           // 0 = choose
  std::optional<int> GpuLayers;   // -1 = automatic; absent = choose
  std::string Label;              // the default model afterwards; "" = the display path
};

struct SwapOutcome {
  std::string display;  // display form of the model path ("" when it did not resolve)
  Status status;
};

SwapOutcome hotSwapLocalModel(router& r, const std::string& path, const modelSwapOptions& options);

// "Show smaller versions" for failures that smell of too little (video) memory.
std::optional<zeltoFix> zeltoFixForLocalLoad(const Error& err);

// 500 with the error's text and its hint.
void writeLocalModelLoadError(Response& res, const Error& err);

}  // namespace zelto::server
