// Chat with a local model end to end: the real zelto process, generated GGUF models,
// whole and streamed replies, reasoning apart, token limits, clients that hang up,
// concurrent chats, model swaps and load failures.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_models.h"

namespace zelto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::ServerProcess;
using testing::TestModel;
using namespace std::chrono_literals;

// Polls `check` until it holds or `timeout` passes.
template <class F>
bool Eventually(F check, std::chrono::milliseconds timeout = 30s) {
  // The deadline is taken from steady_clock, so changes to the wall clock cannot stretch or cut
  // the wait. With the 30s default and 50ms sleeps, that allows about 600 polls.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more check after the deadline, so a state reached during the last sleep still counts as
  // success instead of a timeout.
  return check();
}

json GetJSON(const ServerProcess& zelto, const std::string& path) {
  auto res = zelto.Get(path);
  // A transport failure or any status other than 200 gives a null json. Parsing with exceptions
  // off turns a malformed body into a discarded value instead of a throw. Either way is_object()
  // is false, so polling callers just try again.
  if (!res || res->status != 200) return json();
  return json::parse(res->body, nullptr, false);
}

bool ModelReady(const ServerProcess& zelto) {
  json status = GetJSON(zelto, "/engine/status");
  // An absent model_loaded counts as not loaded. An absent loading.active counts as still loading,
  // because value() defaults to true. Readiness needs the model loaded and no load in progress.
  return status.is_object() && status.value("model_loaded", false) && !status["loading"].value("active", true);
}

bool GenerationIdle(const ServerProcess& zelto) {
  json live = GetJSON(zelto, "/engine/live");
  // active defaults to true, so a gen object without the flag keeps the caller polling.
  return live.is_object() && !live["gen"].value("active", true);
}

// Starts zelto with `model` as its model and waits until the background load is done.
void StartWith(ServerProcess& zelto, const std::string& model) {
  zelto.SetEnv("ZELTO_MODEL_PATH", model);
  zelto.SetEnv("ZELTO_MEASURE_SPEED", "0");
  // ASSERT_* in a void helper returns only from the helper, so the calling test keeps running
  // after a failed start. The process stderr is printed with the failure.
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  // A successful Start does not mean the model is usable, because the model loads in the
  // background. Readiness is therefore polled through /engine/status.
  ASSERT_TRUE(Eventually([&] { return ModelReady(zelto); })) << zelto.Stderr();
}

std::string ChatBody(const json& extra) {
  // The base body has model "local" and one user message "Hello". update() overwrites top-level
  // keys, so {"model", path} replaces "local" and {"stream", true} adds a field. ChatBody({})
  // passes a null json, which the is_object check skips.
  json body = {{"model", "local"}, {"messages", json::array({{{"role", "user"}, {"content", "Hello"}}})}};
  if (extra.is_object()) body.update(extra);
  return body.dump();
}

// The data payloads of a server-sent event stream; `tail` receives what follows the
// last complete event.
std::vector<std::string> Events(const std::string& body, std::string* tail = nullptr) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    // Each event ends at a blank line, and parsing stops at the first incomplete one. For example,
    // "data: a\n\ndata: [DONE]\n\n" gives {"a", "[DONE]"} with an empty tail, while "data:
    // a\n\ndata: b" gives {"a"} with tail "data: b".
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string event = body.substr(pos, end - pos);
    // rfind with position 0 is a prefix test. An event without the prefix fails the test but is
    // still cut at six characters.
    EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
    // 6 is the length of "data: ".
    out.push_back(event.substr(6));
    pos = end + 2;
  }
  if (tail) *tail = body.substr(pos);
  return out;
}

// ordered_json keeps insertion order, so the returned keys follow the order the server wrote them
// in. Tests can then check exact field order, not just presence.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// gtest builds a new fixture for each test, so every test gets its own ServerProcess.
class ChatTest : public ::testing::Test {
 protected:
  ServerProcess zelto;
};

TEST_F(ChatTest, WholeReply) {
  StartWith(zelto, TestModel("script"));
  auto res = zelto.Post("/v1/chat/completions", ChatBody({}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  ordered_json reply = ordered_json::parse(res->body);
  // The exact key list in order: any extra, missing or reordered top-level field fails.
  EXPECT_EQ(Keys(reply), (std::vector<std::string>{"id", "object", "created", "model", "choices", "usage"}));
  EXPECT_EQ(reply["id"].get<std::string>().rfind("chatcmpl-", 0), 0u);
  EXPECT_EQ(reply["object"], "chat.completion");
  EXPECT_EQ(reply["model"], "local");
  ASSERT_EQ(reply["choices"].size(), 1u);
  const auto& choice = reply["choices"][0];
  EXPECT_EQ(choice["index"], 0);
  EXPECT_EQ(choice["finish_reason"], "stop");
  EXPECT_EQ(Keys(choice["message"]), (std::vector<std::string>{"role", "content"}));  // no empty reasoning
  EXPECT_EQ(choice["message"]["role"], "assistant");
  EXPECT_EQ(choice["message"]["content"], testing::kScriptReply);
  const auto& usage = reply["usage"];
  EXPECT_GT(usage["prompt_tokens"].get<int>(), 0);
  EXPECT_GT(usage["completion_tokens"].get<int>(), 0);
  EXPECT_EQ(usage["total_tokens"].get<int>(),
            usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());
}

TEST_F(ChatTest, StreamedReplyChunkShapes) {
  StartWith(zelto, TestModel("script"));
  auto res = zelto.Post("/v1/chat/completions", ChatBody({{"stream", true}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // A prefix match, so a charset parameter after the media type is accepted.
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/event-stream", 0), 0u);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");

  std::string tail;
  std::vector<std::string> events = Events(res->body, &tail);
  // An empty tail means the body ended right after a complete event, with no partial data left
  // over.
  EXPECT_EQ(tail, "");
  // There must be at least one content chunk, the final empty-delta chunk and the [DONE] sentinel.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), "[DONE]");
  std::string content;
  std::string id;
  // Stopping at i + 1 skips [DONE], which is not JSON.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ordered_json chunk = ordered_json::parse(events[i]);
    EXPECT_EQ(Keys(chunk), (std::vector<std::string>{"id", "object", "created", "model", "choices"}));
    // The first chunk's id becomes the id every later chunk must repeat.
    if (id.empty()) id = chunk["id"];
    EXPECT_EQ(chunk["id"], id);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    EXPECT_EQ(chunk["model"], "local");
    ASSERT_EQ(chunk["choices"].size(), 1u);
    const auto& choice = chunk["choices"][0];
    EXPECT_EQ(Keys(choice), (std::vector<std::string>{"index", "delta", "finish_reason"}));
    // No delta may carry a role, and a model without reasoning must never send reasoning_content.
    EXPECT_FALSE(choice["delta"].contains("role"));
    EXPECT_FALSE(choice["delta"].contains("reasoning_content"));
    // i + 2 == size marks the chunk just before [DONE]. With 5 events, i = 3 is that final chunk.
    const bool last = i + 2 == events.size();
    if (last) {
      EXPECT_EQ(choice["delta"], json::object());
      EXPECT_EQ(choice["finish_reason"], "stop");
    } else {
      EXPECT_TRUE(choice["finish_reason"].is_null());
      EXPECT_EQ(Keys(choice["delta"]), std::vector<std::string>{"content"});
      content += choice["delta"]["content"].get<std::string>();
    }
  }
  EXPECT_EQ(content, testing::kScriptReply);
}

TEST_F(ChatTest, ThinkingModelStreamsReasoningThenContent) {
  StartWith(zelto, TestModel("think"));
  auto res = zelto.Post("/v1/chat/completions", ChatBody({{"stream", true}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::vector<std::string> events = Events(res->body);
  ASSERT_GE(events.size(), 4u);
  ASSERT_EQ(events.back(), "[DONE]");

  std::string reasoning, content;
  // The phase only moves forward. Reasoning is allowed only before any content chunk, and content
  // only before the empty final delta.
  enum { kReasoning, kContent, kFinal } phase = kReasoning;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    json choice = json::parse(events[i])["choices"][0];
    const json& delta = choice["delta"];
    if (delta.contains("reasoning_content")) {
      EXPECT_EQ(phase, kReasoning) << events[i];
      // A chunk carries reasoning or content, never both.
      EXPECT_FALSE(delta.contains("content")) << events[i];
      reasoning += delta["reasoning_content"].get<std::string>();
    } else if (delta.contains("content")) {
      EXPECT_NE(phase, kFinal) << events[i];
      phase = kContent;
      content += delta["content"].get<std::string>();
    } else {
      phase = kFinal;
      EXPECT_EQ(delta, json::object());
      EXPECT_EQ(choice["finish_reason"], "stop");
      // The chunk with the empty delta must be the one right before [DONE].
      EXPECT_EQ(i + 2, events.size()) << "the empty delta is the last chunk";
    }
  }
  EXPECT_EQ(phase, kFinal);
  EXPECT_EQ(reasoning, std::string(testing::kThinkReasoning) + "\n");  // streamed text keeps its line break
  EXPECT_EQ(content, testing::kThinkAnswer);

  // The whole reply splits the same way, trimmed.
  auto whole = zelto.Post("/v1/chat/completions", ChatBody({}));
  ASSERT_TRUE(whole);
  // A second, non-streamed request on the same server, with the same model still loaded.
  json message = json::parse(whole->body)["choices"][0]["message"];
  EXPECT_EQ(message["reasoning_content"], testing::kThinkReasoning);
  EXPECT_EQ(message["content"], testing::kThinkAnswer);
}

TEST_F(ChatTest, ThinkFalseAppendsTheEmptyThinkBlock) {
  StartWith(zelto, TestModel("think"));
  // Both requests send the same messages, so the think flag is the only difference.
  auto thinking = zelto.Post("/v1/chat/completions", ChatBody({{"think", true}}));
  auto quiet = zelto.Post("/v1/chat/completions", ChatBody({{"think", false}}));
  ASSERT_TRUE(thinking && quiet);
  ASSERT_EQ(quiet->status, 200) << quiet->body;
  json a = json::parse(thinking->body), b = json::parse(quiet->body);
  EXPECT_EQ(a["choices"][0]["message"]["reasoning_content"], testing::kThinkReasoning);
  // After the empty block the model answers at once: no reasoning at all.
  EXPECT_FALSE(b["choices"][0]["message"].contains("reasoning_content")) << quiet->body;
  EXPECT_EQ(b["choices"][0]["message"]["content"], "OK");
  EXPECT_EQ(b["usage"]["completion_tokens"], 1);
  // With think false the prompt grows, so its prompt_tokens must exceed the thinking request's.
  // One completion token shows the answer came at once.
  EXPECT_GT(b["usage"]["prompt_tokens"].get<int>(), a["usage"]["prompt_tokens"].get<int>());
}

TEST_F(ChatTest, MaxTokensEndsTheEndlessModelWithLength) {
  StartWith(zelto, TestModel("endless"));
  // A cap of 12 tokens. finish_reason "length" together with exactly 12 completion tokens shows
  // that the cap ended the reply, not the model.
  auto res = zelto.Post("/v1/chat/completions", ChatBody({{"max_tokens", 12}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json reply = json::parse(res->body);
  EXPECT_EQ(reply["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(reply["usage"]["completion_tokens"], 12);
  // Only the start of the text is checked.
  EXPECT_EQ(reply["choices"][0]["message"]["content"].get<std::string>().rfind("OK, still going", 0), 0u);

  auto streamed = zelto.Post("/v1/chat/completions", ChatBody({{"max_tokens", 5}, {"stream", true}}));
  ASSERT_TRUE(streamed);
  std::vector<std::string> events = Events(streamed->body);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "[DONE]");
  // In a stream, finish_reason sits in the chunk just before [DONE].
  EXPECT_EQ(json::parse(events[events.size() - 2])["choices"][0]["finish_reason"], "length");
}

TEST_F(ChatTest, ClientLeavingMidStreamStopsTheGeneration) {
  StartWith(zelto, TestModel("endless"));
  int chunks = 0;
  // The receiver returns true for the first four pieces. On the fifth, ++chunks gives 5 and 5 < 5
  // is false.
  auto res = zelto.PostStream("/v1/chat/completions", ChatBody({{"stream", true}}), [&](const char*, size_t) {
    return ++chunks < 5;  // hang up after a few pieces
  });
  EXPECT_GE(chunks, 5);
  // The server must notice the dropped connection, log it and become idle before the next request
  // is sent.
  EXPECT_TRUE(zelto.WaitForStderr("client went away, generation stopped", 10s)) << zelto.Stderr();
  EXPECT_TRUE(Eventually([&] { return GenerationIdle(zelto); }, 10s));

  // A following capped chat that gets exactly 3 tokens shows the engine serves new work after the
  // abort.
  auto next = zelto.Post("/v1/chat/completions", ChatBody({{"max_tokens", 3}}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200) << next->body;
  EXPECT_EQ(json::parse(next->body)["usage"]["completion_tokens"], 3);
}

TEST_F(ChatTest, ClientLeavingAWholeReplyStopsTheGeneration) {
  StartWith(zelto, TestModel("endless"));
  {
    // The endless model never finishes on its own; the client gives up waiting.
    httplib::Client client("127.0.0.1", zelto.port());
    // With a 2s read timeout, Post returns a failed Result, which converts to false.
    client.set_read_timeout(std::chrono::seconds(2));
    EXPECT_FALSE(client.Post("/v1/chat/completions", ChatBody({}), "application/json"));
  }
  // This waits longer (15s) than the streamed case.
  EXPECT_TRUE(zelto.WaitForStderr("client went away, generation stopped", 15s)) << zelto.Stderr();
  EXPECT_TRUE(Eventually([&] { return GenerationIdle(zelto); }, 10s));

  auto next = zelto.Post("/v1/chat/completions", ChatBody({{"max_tokens", 4}}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200) << next->body;
  EXPECT_EQ(json::parse(next->body)["usage"]["completion_tokens"], 4);
}

TEST_F(ChatTest, ConcurrentChatsAreBothAnswered) {
  StartWith(zelto, TestModel("script"));
  // std::launch::async starts each request on its own thread at once, so the three requests
  // overlap. stream is captured by value because the parameter dies when ask returns. The fixture
  // is captured by reference and outlives the futures, since get() is called in the test body.
  auto ask = [&](bool stream) {
    return std::async(std::launch::async, [&, stream] {
      auto res = zelto.Post("/v1/chat/completions", ChatBody({{"stream", stream}}));
      // A failed request yields "no reply". json::parse then throws on it and fails the test
      // instead of hiding the missing answer.
      return res ? res->body : std::string("no reply");
    });
  };
  auto a = ask(false), b = ask(true), c = ask(false);
  for (auto* whole : {&a, &c}) {
    json reply = json::parse(whole->get());
    EXPECT_EQ(reply["choices"][0]["message"]["content"], testing::kScriptReply);
  }
  std::string content;
  std::vector<std::string> events = Events(b.get());
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    // value("content", "") lets the final empty delta add nothing.
    content += json::parse(events[i])["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(content, testing::kScriptReply);
}

TEST_F(ChatTest, NamingAnotherFileSwapsTheModel) {
  StartWith(zelto, TestModel("script"));
  const std::string ok = TestModel("ok");
  // A file path in the model field selects that file. The reply echoes the path back as model.
  auto res = zelto.Post("/v1/chat/completions", ChatBody({{"model", ok}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json reply = json::parse(res->body);
  EXPECT_EQ(reply["model"], ok);
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "OK");
  json status = GetJSON(zelto, "/engine/status");
  EXPECT_EQ(status["model_path"], ok);
  // The swap log line must appear within 1s of the reply.
  EXPECT_TRUE(zelto.WaitForStderr("zelto: hot-swapping model to", 1s));

  // The plain name now answers with the swapped-in model.
  auto again = zelto.Post("/v1/chat/completions", ChatBody({}));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body)["choices"][0]["message"]["content"], "OK");
}

TEST_F(ChatTest, SwapToAMissingFileAnswers500) {
  StartWith(zelto, TestModel("ok"));
  // A path under the server's root that nothing ever writes.
  const std::string missing = (zelto.root() / "gone.gguf").string();
  auto res = zelto.Post("/v1/chat/completions", ChatBody({{"model", missing}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  json body = json::parse(res->body);
  EXPECT_EQ(body["error"], "model file not found: " + missing);
  // The error for a missing file carries no zelto_fix field.
  EXPECT_FALSE(body.contains("zelto_fix"));
  // The loaded model still answers.
  auto next = zelto.Post("/v1/chat/completions", ChatBody({}));
  ASSERT_TRUE(next);
  EXPECT_EQ(json::parse(next->body)["choices"][0]["message"]["content"], "OK");
}

TEST_F(ChatTest, FailedStartupLoadShowsInEngineStatus) {
  // 4096 'x' bytes under a .gguf name: the file exists but is not a loadable model.
  zelto.WriteFile("broken.gguf", std::string(4096, 'x'));
  zelto.SetEnv("ZELTO_MODEL_PATH", (zelto.work_dir() / "broken.gguf").string());
  // Start still succeeds because the load fails in the background. The test polls until
  // last_load_error appears.
  ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
  json status;
  ASSERT_TRUE(Eventually([&] {
    status = GetJSON(zelto, "/engine/status");
    return status.contains("last_load_error");
  })) << zelto.Stderr();
  EXPECT_FALSE(status["model_loaded"]);
  const std::string error = status["last_load_error"];
  EXPECT_FALSE(error.empty());
  // The stderr line must hold the same error text as the status, after the file name in quotes.
  EXPECT_NE(zelto.Stderr().find("zelto: model load failed for \"broken.gguf\": " + error), std::string::npos)
      << zelto.Stderr();
  // last_load_fix is optional. When present, its action and detail are checked.
  if (status.contains("last_load_fix")) {
    EXPECT_EQ(status["last_load_fix"]["action"], "discover_smaller");
    EXPECT_EQ(status["last_load_fix"]["detail"], error);
  }

  // With nothing loaded, a chat for the default model gets 503; naming a file loads it.
  auto none = zelto.Post("/v1/chat/completions", ChatBody({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);
  EXPECT_EQ(json::parse(none->body)["error"], "No model is loaded.");
  auto named = zelto.Post("/v1/chat/completions", ChatBody({{"model", TestModel("ok")}}));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 200) << named->body;
}

TEST_F(ChatTest, EngineEndpointsAnswerOnlyGet) {
  StartWith(zelto, TestModel("ok"));
  // Each engine endpoint must reject POST with 405 and a JSON error.
  for (const char* path : {"/engine/status", "/engine/live"}) {
    auto res = zelto.Post(path, "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405) << path;
    EXPECT_EQ(json::parse(res->body)["error"], "method not allowed");
  }
  json status = GetJSON(zelto, "/engine/status");
  EXPECT_EQ(status["backend"], "vulkan");
  EXPECT_EQ(status["model_path"], TestModel("ok"));
  EXPECT_GT(status["ctx_size"].get<int>(), 0);
  EXPECT_TRUE(status["loading"].is_object());

  // The X-Client-Name header value is later reported as gen.client by /engine/live.
  auto chat = zelto.Post("/v1/chat/completions", ChatBody({}), "application/json", {{"X-Client-Name", "probe tool"}});
  ASSERT_TRUE(chat);
  json live = GetJSON(zelto, "/engine/live");
  // Once the whole reply has returned, live reports idle while still naming the last generation's
  // client.
  EXPECT_TRUE(live["idle"]);
  EXPECT_EQ(live["gen"]["client"], "probe tool");
}

}  // namespace
}  // namespace zelto
