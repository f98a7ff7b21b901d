#include "server/local_completion.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <memory>

#include "bridge/chat_message.h"
#include "chat/prompt.h"
#include "chat/reasoning.h"
#include "engine/chat_template.h"
#include "engine/init_from_env.h"
#include "engine/live_activity.h"
#include "engine/text_cleanup.h"
#include "net/event_stream.h"
#include "server/hot_swap.h"
#include "server/writers.h"
#include "util/env.h"
#include "util/log.h"
#include "util/strings.h"

namespace zelto::server {
namespace {

constexpr int kDefaultThinkingMaxTokens = 512;
constexpr size_t kMaxClientLabelBytes = 48;
// How often a whole reply's worker looks whether its client is still there.
constexpr auto kClientPollInterval = std::chrono::milliseconds(200);

std::string Header(const Request& req, const char* name) { return req.get_header_value(name); }

std::vector<bridge::ChatMessage> ToChatMessages(const std::vector<chat::oai_message>& messages) {
  std::vector<bridge::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back({m.Role, m.Content});
  return out;
}

template <class Capability>
Capability* As(engine::Provider* provider) {
  return dynamic_cast<Capability*>(provider);
}

bool IsThinkingModel(engine::Provider* provider) {
  auto* thinking = As<engine::ThinkingModel>(provider);
  return thinking && thinking->IsThinkingModel();
}

// A thinking model asked not to think gets an empty reasoning block to continue from.
std::string WithThinkingOff(engine::Provider* provider, std::string prompt) {
  auto* gemma = As<engine::Gemma4PromptModel>(provider);
  if (gemma && gemma->UsesGemma4Format()) return engine::AppendGemmaThinkingDisabled(std::move(prompt));
  return engine::AppendThinkingDisabled(std::move(prompt));
}

void recordLocalGenUsage(const engine::GenInfo& info) {
  auto [promptTPS, decodeTPS] = engine::LastGenSpeeds();
  std::optional<GenUsageTexts> texts = localGenUsageTexts(info, promptTPS, decodeTPS);
  if (!texts) return;
  // Slot (request log): SetTokens(texts->tokens) and, when not empty,
  // SetSpeed(texts->speed) on the request's log record.
}

// The generation's output and the facts the generation fills in; the stream is
// declared last so it is released before the facts it may still write go away.
struct LocalGeneration {
  engine::GenInfo info{.PromptTokens = 0, .CompletionTokens = 0, .FinishReason = "stop"};
  engine::PieceStream stream;
};

void completions_local_stream_with_provider(ChatCall& call, engine::Provider* provider, const std::string& prompt,
                                            const std::string& label, int maxTokens,
                                            const engine::SamplerParams& params) {
  auto gen = std::make_shared<LocalGeneration>();
  Result<engine::PieceStream> stream =
      start_local_generation(call.ctx.cancel(), provider, prompt, maxTokens, &gen->info, params);
  if (!stream) return writeAPIError(call.res, 500, stream.error().message());
  gen->stream = std::move(*stream);
  call.res.set_header("Cache-Control", "no-cache");
  call.res.set_header("Connection", "keep-alive");
  net::StartEventStream(call.res, call.ctx.cancel(),
                        [gen, cancel = call.ctx.cancel(), id = call.id, created = call.created, label](net::EventStream& events) {
    auto send = [&](const chat::ReasoningParts& parts) {
      if (parts.reasoning.empty() && parts.answer.empty()) return true;
      chat::oai_stream_delta delta;
      delta.Content = parts.answer;
      delta.ReasoningContent = parts.reasoning;
      return events.Send(json::Dump(chat::ToJson(chat::MakeStreamChunk(id, created, label, std::move(delta), std::nullopt))));
    };
    chat::reasoning_splitter splitter;
    std::string piece;
    bool sent = true;
    while (sent && gen->stream.Next(&piece)) sent = send(splitter.Push(piece));
    if (sent) sent = send(splitter.Flush());
    if (!sent || cancel.Cancelled()) {
      // The client hung up: stop the generation and free the engine.
      gen->stream.Release();
      Logf("zelto: {}: client went away, generation stopped", id);
      return;
    }
    recordLocalGenUsage(gen->info);
    if (!events.Send(json::Dump(chat::ToJson(chat::MakeStreamChunk(id, created, label, {}, gen->info.FinishReason))))) return;
    events.Send("[DONE]");
  });
}

void completions_local_whole(ChatCall& call, engine::Provider* provider, const std::string& prompt,
                             const std::string& label, int maxTokens, const engine::SamplerParams& params) {
  LocalGeneration gen;
  Result<engine::PieceStream> stream =
      start_local_generation(call.ctx.cancel(), provider, prompt, maxTokens, &gen.info, params);
  if (!stream) return writeAPIError(call.res, 500, stream.error().message());
  gen.stream = std::move(*stream);

  std::string text;
  std::string piece;
  auto nextLook = std::chrono::steady_clock::now() + kClientPollInterval;
  for (;;) {
    engine::PieceStream::Wait got = gen.stream.NextFor(&piece, kClientPollInterval);
    if (got == engine::PieceStream::Wait::kClosed) break;
    if (got == engine::PieceStream::Wait::kPiece) text += piece;
    // Look at the client now and then, whether pieces flow or not.
    const auto now = std::chrono::steady_clock::now();
    if (now < nextLook) continue;
    nextLook = now + kClientPollInterval;
    if (call.ctx.cancel().Cancelled()) {
      // Nobody waits for the answer any more: free the engine for the next request.
      gen.stream.Release();
      Logf("zelto: {}: client went away, generation stopped", call.id);
      return;
    }
  }
  if (call.ctx.cancel().Cancelled()) {
    Logf("zelto: {}: client went away, generation stopped", call.id);
    return;
  }
  recordLocalGenUsage(gen.info);

  // The error that ended this very generation (the provider's LastGenErr may already
  // describe a later one).
  Status ended = gen.stream.status();
  if (!ended.ok()) {
    return writeAPIError(call.res, ended.error().Is(engine::ErrGrammarFormat) ? 400 : 500, ended.error().message());
  }

  chat::ReasoningParts split = chat::split_reasoning(text);
  chat::oai_message message;
  message.Role = "assistant";
  message.Content = Trim(engine::StripStopSequences(std::move(split.answer)));
  message.ReasoningContent = engine::StripStopSequences(std::move(split.reasoning));
  write_json(call.res, 200,
             chat::ToJson(chat::MakeChatResponse(call.id, call.created, label, std::move(message), gen.info.FinishReason,
                                                 gen.info.PromptTokens, gen.info.CompletionTokens)));
}

}  // namespace

bool thinking_enabled(const chat::oai_chat_request& req) {
  if (req.Think) return *req.Think;
  return !EqualFold(env::GetTrimmed("ZELTO_THINK"), "false");
}

int effectiveLocalMaxTokens(engine::Provider* provider, const chat::oai_chat_request& req) {
  if (req.MaxTokens > 0) return req.MaxTokens;
  if (!thinking_enabled(req)) return 0;
  if (!IsThinkingModel(provider)) return 0;
  std::string v = env::GetTrimmed("ZELTO_THINKING_MAX_TOKENS");
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc() && end == v.data() + v.size() && n > 0) return n;
  return kDefaultThinkingMaxTokens;
}

engine::SamplerParams sampler_params(const chat::oai_chat_request& req) {
  engine::RepeatPenaltyDefaults defaults = engine::DefaultRepeatPenalty();
  engine::SamplerParams p;
  p.Temp = req.Temperature.value_or(0.7);
  p.TopP = req.TopP.value_or(0.9);
  p.RepeatPenalty = req.RepeatPenalty.value_or(defaults.penalty);
  p.RepeatLastN = defaults.lastN;
  return p;
}

Result<engine::PieceStream> start_local_generation(const CancelToken& cancel, engine::Provider* provider,
                                                   const std::string& prompt, int maxTokens,
                                                   engine::GenInfo* info, const engine::SamplerParams& params) {
  Result<std::vector<int32_t>> tokens = provider->Tokenize(prompt);
  if (!tokens) return tokens.error();
  if (auto* g = As<engine::InfoGenerator>(provider)) {
    return g->GenerateWithInfo(cancel, std::move(*tokens), maxTokens, params, info);
  }
  if (auto* g = As<engine::ParamGenerator>(provider)) {
    return g->GenerateWith(cancel, std::move(*tokens), maxTokens, params);
  }
  return provider->Generate(cancel, std::move(*tokens));
}

LocalGGUF resolveLocalGGUF(std::string_view name, std::string_view /*task*/) {
  // Slot (backend configuration): when a configuration is loaded, its
  // ResolveLocalGGUF(name, task) decides (generic names through the task's routing
  // rule, configured local backends by their model_path).
  std::string trimmed = Trim(name);
  if (HasSuffix(ToLower(trimmed), ".gguf")) return {trimmed, ""};
  return {};
}

Status loadLocalGGUF(router& r, const std::string& path, const std::string& label) {
  if (Trim(path).empty()) return Status::Ok();
  return hotSwapLocalModel(r, path, {0, std::nullopt, label}).status;
}

Status ensureLocalModelForChat(router& r, const std::string& label, std::string_view task) {
  LocalGGUF file = resolveLocalGGUF(label, task);
  return loadLocalGGUF(r, file.path, file.backendID);
}

std::string generationClientLabel(std::string_view clientName, std::string_view userAgent) {
  std::string_view label = TrimView(clientName);
  if (label.empty()) label = TrimView(userAgent);
  return std::string(label.substr(0, kMaxClientLabelBytes));
}

std::optional<GenUsageTexts> localGenUsageTexts(const engine::GenInfo& info, double promptTPS, double decodeTPS) {
  if (info.PromptTokens == 0 && info.CompletionTokens == 0) return std::nullopt;
  GenUsageTexts texts;
  texts.tokens = fmt::format("{} in / {} out", info.PromptTokens, info.CompletionTokens);
  if (info.CompletionTokens > 0 && decodeTPS > 0) {
    texts.speed = fmt::format("{:.1f} tok/s", decodeTPS);
  } else if (info.PromptTokens > 0 && promptTPS > 0) {
    texts.speed = fmt::format("{:.1f} tok/s (prompt)", promptTPS);
  }
  return texts;
}

void completions_local(router& r, ChatCall& call, const std::string& label) {
  engine::Provider* provider = r.provider.get();

  // A request that names a model file loads it first, so naming a file works even
  // while no model is loaded yet.
  Status ready = ensureLocalModelForChat(r, label, Header(call.req, "X-Zelto-Task"));
  if (!ready.ok()) return writeLocalModelLoadError(call.res, ready.error());
  if (auto* active = As<engine::ActiveModel>(provider); active && !active->ActiveModelLoaded()) {
    return writeNoModelLoaded(call.res);
  }

  engine::SamplerParams params = sampler_params(call.body);
  // Slot (grammar-constrained output): ResolveGrammar(call.body.Grammar,
  // call.body.ResponseFormat) — an error answers 400; a non-empty grammar is checked
  // with ValidateOutputGrammar (ErrGrammarFormat 400, other errors 500) and goes into
  // params.Grammar.

  std::vector<bridge::ChatMessage> messages = ToChatMessages(call.body.Messages);
  // Slot (role prompts): when injectZeltoDefaultSystemPrompt says so and the prompts
  // store has a non-empty "default" prompt, put it in front as a "system" message.
  (void)chat::injectZeltoDefaultSystemPrompt(Header(call.req, "X-Client-Name"), messages);

  std::string prompt = chat::build_local_prompt(provider, messages);
  if (!thinking_enabled(call.body) && IsThinkingModel(provider)) prompt = WithThinkingOff(provider, std::move(prompt));

  engine::LiveSetGenClient(generationClientLabel(Header(call.req, "X-Client-Name"), Header(call.req, "User-Agent")));
  int maxTokens = effectiveLocalMaxTokens(provider, call.body);

  if (call.body.Stream) {
    completions_local_stream_with_provider(call, provider, prompt, label, maxTokens, params);
  } else {
    completions_local_whole(call, provider, prompt, label, maxTokens, params);
  }
}

}  // namespace zelto::server
