/*
 * Decodes chat requests from JSON into the wire records and encodes replies and stream chunks back
 * as ordered JSON. DecodeChatRequest parses the body, then reads each known member in a fixed
 * order and stops at the first bad one; nested message and response-format errors gain a location
 * prefix through At. The Make helpers build single-choice records that ToJson then serialises.
 * NewRequestIdentity hands out identifiers from one process-wide atomic value seeded by the clock.
 */
#include "chat/wire.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace zelto::chat {

namespace {

using json::Json;
using json::OrderedJson;

// Prefixes an error with where it occurred, such as "messages[3]" or "response_format".
Error At(const std::string& where, const Error& e) { return Error::Wrap(where, e); }

Status DecodeMessage(const Json& j, oai_message& m) {
  // A null element decodes to a message with every field empty rather than an error.
  if (j.is_null()) return Status::Ok();
  if (!j.is_object()) return Error(fmt::format("expected an object, got {}", json::TypeName(j)));
  // Members are read in order and the first failure is returned as is; DecodeChatRequest adds the
  // element index.
  if (Status s = json::ReadString(j, "role", m.Role); !s.ok()) return s;
  if (Status s = json::ReadString(j, "content", m.Content); !s.ok()) return s;
  if (Status s = json::ReadString(j, "reasoning_content", m.ReasoningContent); !s.ok()) return s;
  return Status::Ok();
}

Status DecodeResponseFormat(const Json& j, std::optional<ResponseFormat>& out) {
  if (j.is_null()) return Status::Ok();
  if (!j.is_object()) return Error(fmt::format("expected an object, got {}", json::TypeName(j)));
  ResponseFormat f;
  if (Status s = json::ReadString(j, "type", f.Type); !s.ok()) return s;
  // An absent or null json_schema leaves JSONSchema unset; any other non-object is rejected.
  if (const Json* w = json::FindMember(j, "json_schema"); w && !w->is_null()) {
    if (!w->is_object()) {
      return Error(fmt::format("member \"json_schema\": expected an object, got {}", json::TypeName(*w)));
    }
    JSONSchemaWrap wrap;
    if (Status s = json::ReadString(*w, "name", wrap.Name); !s.ok()) return s;
    // Without a non-null schema, the wrap keeps its default empty object.
    if (const Json* schema = json::FindMember(*w, "schema"); schema && !schema->is_null()) {
      if (!schema->is_object()) {
        return Error(fmt::format("member \"schema\": expected an object, got {}", json::TypeName(*schema)));
      }
      wrap.Schema = *schema;
    }
    f.JSONSchema = std::move(wrap);
  }
  // Only a decoded object sets out, so a null response_format leaves the request's optional empty.
  out = std::move(f);
  return Status::Ok();
}

}  // namespace

Result<oai_chat_request> DecodeChatRequest(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  oai_chat_request r;
  // A body of JSON null yields a request with all defaults.
  if (j.is_null()) return r;
  if (!j.is_object()) return Error(fmt::format("expected an object, got {}", json::TypeName(j)));

  if (Status s = json::ReadString(j, "model", r.Model); !s.ok()) return s.error();
  if (const Json* msgs = json::FindMember(j, "messages"); msgs && !msgs->is_null()) {
    if (!msgs->is_array()) {
      return Error(fmt::format("member \"messages\": expected an array, got {}", json::TypeName(*msgs)));
    }
    // Sizing first lets each element decode in place at its own index, which the error prefix then
    // reports.
    r.Messages.resize(msgs->size());
    for (size_t i = 0; i < msgs->size(); ++i) {
      if (Status s = DecodeMessage((*msgs)[i], r.Messages[i]); !s.ok()) {
        return At(fmt::format("messages[{}]", i), s.error());
      }
    }
  }
  if (Status s = json::ReadBool(j, "stream", r.Stream); !s.ok()) return s.error();
  if (Status s = json::ReadInt(j, "max_tokens", r.MaxTokens); !s.ok()) return s.error();
  if (Status s = json::ReadOptionalDouble(j, "temperature", r.Temperature); !s.ok()) return s.error();
  if (Status s = json::ReadOptionalDouble(j, "top_p", r.TopP); !s.ok()) return s.error();
  if (Status s = json::ReadOptionalDouble(j, "repeat_penalty", r.RepeatPenalty); !s.ok()) return s.error();
  if (Status s = json::ReadOptionalBool(j, "think", r.Think); !s.ok()) return s.error();
  // Found even when null; DecodeResponseFormat then returns Ok and leaves the optional empty.
  if (const Json* rf = json::FindMember(j, "response_format"); rf) {
    if (Status s = DecodeResponseFormat(*rf, r.ResponseFormat); !s.ok()) {
      return At("response_format", s.error());
    }
  }
  if (Status s = json::ReadString(j, "grammar", r.Grammar); !s.ok()) return s.error();
  return r;
}

OrderedJson ToJson(const oai_message& m) {
  OrderedJson j;
  j["role"] = m.Role;
  j["content"] = m.Content;
  if (!m.ReasoningContent.empty()) j["reasoning_content"] = m.ReasoningContent;
  return j;
}

OrderedJson ToJson(const oai_usage& u) {
  OrderedJson j;
  j["prompt_tokens"] = u.PromptTokens;
  j["completion_tokens"] = u.CompletionTokens;
  j["total_tokens"] = u.TotalTokens;
  return j;
}

OrderedJson ToJson(const oai_chat_response& r) {
  // Starting from an explicit array makes an empty Choices serialise as [] rather than null.
  OrderedJson choices = OrderedJson::array();
  for (const auto& c : r.Choices) {
    OrderedJson cj;
    cj["index"] = c.Index;
    cj["message"] = ToJson(c.Message);
    cj["finish_reason"] = c.FinishReason;
    choices.push_back(std::move(cj));
  }
  OrderedJson j;
  j["id"] = r.ID;
  j["object"] = r.Object;
  j["created"] = r.Created;
  j["model"] = r.Model;
  j["choices"] = std::move(choices);
  j["usage"] = ToJson(r.Usage);
  return j;
}

OrderedJson ToJson(const oai_stream_chunk& c) {
  OrderedJson choices = OrderedJson::array();
  for (const auto& ch : c.Choices) {
    // An explicit object keeps a delta with no fields as {} instead of null.
    OrderedJson delta = OrderedJson::object();
    if (!ch.Delta.Role.empty()) delta["role"] = ch.Delta.Role;
    if (!ch.Delta.Content.empty()) delta["content"] = ch.Delta.Content;
    if (!ch.Delta.ReasoningContent.empty()) delta["reasoning_content"] = ch.Delta.ReasoningContent;
    OrderedJson cj;
    cj["index"] = ch.Index;
    cj["delta"] = std::move(delta);
    // Every chunk carries finish_reason, null until a value is given.
    cj["finish_reason"] = ch.FinishReason ? OrderedJson(*ch.FinishReason) : OrderedJson(nullptr);
    choices.push_back(std::move(cj));
  }
  OrderedJson j;
  j["id"] = c.ID;
  j["object"] = c.Object;
  j["created"] = c.Created;
  j["model"] = c.Model;
  j["choices"] = std::move(choices);
  return j;
}

OrderedJson ToJson(const ResponseFormat& f) {
  OrderedJson j;
  j["type"] = f.Type;
  if (f.JSONSchema) {
    OrderedJson w;
    if (!f.JSONSchema->Name.empty()) w["name"] = f.JSONSchema->Name;
    // Moves the schema between the two JSON types through its text form; its member order follows
    // that dump.
    w["schema"] = OrderedJson::parse(f.JSONSchema->Schema.dump());
    j["json_schema"] = std::move(w);
  }
  return j;
}

oai_chat_response MakeChatResponse(const std::string& id, int64_t created, const std::string& model,
                                   oai_message message, const std::string& finish_reason,
                                   int prompt_tokens, int completion_tokens) {
  oai_chat_response r;
  r.ID = id;
  r.Created = created;
  r.Model = model;
  // Set here so every whole reply reads as the assistant's, whatever role the caller left in the
  // message.
  message.Role = "assistant";
  r.Choices.push_back(oai_choice{0, std::move(message), finish_reason});
  // Example: 12 prompt and 30 completion tokens give a total of 42.
  r.Usage = oai_usage{prompt_tokens, completion_tokens, prompt_tokens + completion_tokens};
  return r;
}

oai_stream_chunk MakeStreamChunk(const std::string& id, int64_t created, const std::string& model,
                                 oai_stream_delta delta, std::optional<std::string> finish_reason) {
  oai_stream_chunk c;
  c.ID = id;
  c.Created = created;
  c.Model = model;
  c.Choices.push_back(oai_stream_choice{0, std::move(delta), std::move(finish_reason)});
  return c;
}

RequestIdentity NewRequestIdentity() {
  // Shared by all callers in the process; holds the last nanosecond value handed out.
  static std::atomic<int64_t> last{0};
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Two requests in the same clock tick still get distinct identifiers.
  int64_t prev = last.load(std::memory_order_relaxed);
  while (true) {
    // Example: with prev 1000 and a clock reading of 1000, next is 1001. A failed exchange reloads
    // prev, and the loop retries against the newer value.
    int64_t next = ns > prev ? ns : prev + 1;
    if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) {
      ns = next;
      break;
    }
  }
  RequestIdentity id;
  id.ID = fmt::format("chatcmpl-{}", ns);
  // Read from the clock a second time, so it can differ from the time in the identifier, which may
  // also have been bumped past the clock.
  id.Created = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return id;
}

}  // namespace zelto::chat
