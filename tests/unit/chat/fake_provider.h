// Providers for tests of the local path. Tokens are the prompt's bytes, so the prompt
// a generation received can be read back; a generation replies the scripted pieces.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/piece_channel.h"
#include "engine/provider.h"

namespace zelto::chat::testing {

// Only the mandatory operations: plain Generate, no facts.
class PlainProvider : public engine::Provider {
 public:
  std::string Backend() const override { return "fake"; }
  // Passes no info sink and fixed facts of zero tokens with finish reason "stop", so a provider
  // with only plain Generate reports zero usage.
  Result<engine::PieceStream> Generate(const CancelToken& cancel, std::vector<int32_t> tokens) override {
    return Reply(cancel, std::move(tokens), nullptr, engine::GenInfo{0, 0, "stop"});
  }
  // Records each requested path under mu; when loadError is set, the load fails with it, but the
  // path is still recorded.
  Status LoadModel(const std::string& path) override {
    std::lock_guard lock(mu);
    loads.push_back(path);
    return loadError ? Status(*loadError) : Status::Ok();
  }
  engine::Prediction Predict(const CancelToken&, const std::string&) override { return {}; }
  // Each byte of the text becomes one token, so Reply can rebuild the exact prompt text from the
  // tokens.
  Result<std::vector<int32_t>> Tokenize(const std::string& text) override {
    return std::vector<int32_t>(text.begin(), text.end());
  }
  void Unload() override {}

  // The prompt of the last generation.
  std::string LastPrompt() {
    std::lock_guard lock(mu);
    return lastPrompt;
  }

  // The reply pieces, sent in order; tests overwrite them to script a reply.
  std::vector<std::string> pieces = {"Hello", " there"};
  std::optional<Error> loadError;
  std::optional<Error> generationError;  // ends the stream with this error
  // Guards loads and lastPrompt here, and lastMaxTokens and lastParams in FakeProvider.
  std::mutex mu;
  std::vector<std::string> loads;
  std::string lastPrompt;

 protected:
  // Stores the prompt, sends every piece and closes the channel before returning the stream. The
  // channel closes with the error when generationError is set, otherwise it closes normally with
  // facts.
  Result<engine::PieceStream> Reply(const CancelToken& cancel, std::vector<int32_t> tokens, engine::GenInfo* sink,
                                    engine::GenInfo facts) {
    {
      std::lock_guard lock(mu);
      lastPrompt.assign(tokens.begin(), tokens.end());
    }
    auto channel = std::make_shared<engine::PieceChannel>(sink);
    for (const auto& p : pieces) channel->Send(p, cancel);
    if (generationError) {
      channel->Close(facts, *generationError);
    } else {
      channel->Close(facts);
    }
    return engine::PieceStream(channel);
  }
};

// Every capability the local path probes for.
class FakeProvider : public PlainProvider,
                     public engine::InfoGenerator,
                     public engine::ChatFormatter,
                     public engine::ThinkingModel,
                     public engine::Gemma4PromptModel,
                     public engine::ActiveModel {
 public:
  // Records the limit and sampler settings for the tests to inspect, then replies with the
  // settable facts through the caller's info sink.
  Result<engine::PieceStream> GenerateWithInfo(const CancelToken& cancel, std::vector<int32_t> tokens, int maxNewTokens,
                                               const engine::SamplerParams& params, engine::GenInfo* info) override {
    {
      std::lock_guard lock(mu);
      lastMaxTokens = maxNewTokens;
      lastParams = params;
    }
    return Reply(cancel, std::move(tokens), info, facts);
  }
  std::optional<std::string> FormatChat(const std::vector<bridge::ChatMessage>& messages) override {
    // Returning nullopt when template_ is unset stands for a model that cannot format chats.
    if (!template_) return std::nullopt;
    std::string out = *template_;
    // Appends "[role]content" per message, so the prompt for one user message "q" is
    // "TEMPLATE:[user]q".
    for (const auto& m : messages) out += "[" + m.Role + "]" + m.Content;
    return out;
  }
  bool IsThinkingModel() override { return thinking; }
  bool UsesGemma4Format() override { return gemma4; }
  bool ActiveModelLoaded() override { return loaded; }
  std::string ActiveModelPath() override { return loadedPath; }

  bool thinking = false;
  bool gemma4 = false;
  bool loaded = true;
  std::string loadedPath;
  std::optional<std::string> template_ = "TEMPLATE:";
  // Prompt tokens, completion tokens and finish reason, as the usage checks in
  // local_completion_test read them.
  engine::GenInfo facts{7, 2, "stop"};
  // -1 means GenerateWithInfo has not been called yet.
  int lastMaxTokens = -1;
  engine::SamplerParams lastParams;
};

}  // namespace zelto::chat::testing
