// The local completion path: answers a chat request with this PC's inference
// provider. It makes sure the requested model is loaded, turns the request into
// sampling parameters, builds the prompt, decides on thinking and on the token limit,
// runs the generation and replies whole or as server-sent events, with the model's
// reasoning apart from its answer.
//
// Cancellation: the generation runs on the request's CancelToken, so a client that
// hangs up (streamed or whole) stops it.
//
// Thread-safety: every function may run on many request workers at once; the
// provider serialises the generations themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/wire.h"
#include "engine/provider.h"
#include "server/chat_dispatch.h"
#include "server/router.h"
#include "util/error.h"

namespace zelto::server {

// Answers `call` with the local provider; `label` is the reply's `model` and names the
// model to load.
void completions_local(router& r, ChatCall& call, const std::string& label);

// The request's `think`, else on unless ZELTO_THINK is "false" (any case).
bool thinking_enabled(const chat::oai_chat_request& req);

// max_tokens when given; else 0 (the provider's default) without thinking; else for a
// thinking model ZELTO_THINKING_MAX_TOKENS (whole number > 0) or 512.
int effectiveLocalMaxTokens(engine::Provider* provider, const chat::oai_chat_request& req);

// Temperature 0.7 and top-p 0.9 unless the request gives them; the engine's default
// repetition penalty and window.
engine::SamplerParams sampler_params(const chat::oai_chat_request& req);

// The best generation entry point the provider offers. `info` (may be null) must stay
// valid while the stream lives.
Result<engine::PieceStream> start_local_generation(const CancelToken& cancel, engine::Provider* provider,
                                                   const std::string& prompt, int maxTokens,
                                                   engine::GenInfo* info, const engine::SamplerParams& params);

// Model file named by a request: the path and the backend identifier (empty without a
// configuration entry). Empty path: the request names no file; the loaded model answers.
struct LocalGGUF {
  std::string path;
  std::string backendID;
};
LocalGGUF resolveLocalGGUF(std::string_view name, std::string_view task);
Status loadLocalGGUF(router& r, const std::string& path, const std::string& label);
Status ensureLocalModelForChat(router& r, const std::string& label, std::string_view task);

// X-Client-Name, else User-Agent, trimmed and cut to 48 bytes.
std::string generationClientLabel(std::string_view clientName, std::string_view userAgent);

// The request log's texts for a finished generation: "%d in / %d out" and the speed
// ("%.1f tok/s", or "%.1f tok/s (prompt)" when only the prompt speed is known).
struct GenUsageTexts {
  std::string tokens;
  std::string speed;
};
std::optional<GenUsageTexts> localGenUsageTexts(const engine::GenInfo& info, double promptTPS, double decodeTPS);

}  // namespace zelto::server
