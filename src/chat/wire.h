// The OpenAI-compatible chat wire records shared by every answering path: the
// request as decoded from "/v1/chat/completions", the whole reply and the streamed
// chunk. Member names and order on the wire are fixed by the protocol; replies are
// built as ordered JSON so their members come out in that order.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace zelto::chat {

struct oai_message {
  std::string Role;              // "role"
  std::string Content;           // "content": must be a JSON string
  std::string ReasoningContent;  // "reasoning_content", left out when empty
};

// "response_format": JSON mode or JSON schema for local models.
struct JSONSchemaWrap {
  std::string Name;           // "name", left out when empty
  json::Json Schema = json::Json::object();  // "schema"
};
struct ResponseFormat {
  std::string Type;                          // "json_object", "json_schema", ...
  std::optional<JSONSchemaWrap> JSONSchema;  // "json_schema"
};

struct oai_chat_request {
  std::string Model;                          // "model" (trim before use)
  std::vector<oai_message> Messages;          // "messages", oldest first
  bool Stream = false;                        // "stream"
  int MaxTokens = 0;                          // "max_tokens"; <= 0 means the path's default
  std::optional<double> Temperature;          // "temperature"
  std::optional<double> TopP;                 // "top_p"
  std::optional<double> RepeatPenalty;        // "repeat_penalty"
  std::optional<bool> Think;                  // "think"
  std::optional<::zelto::chat::ResponseFormat> ResponseFormat;  // "response_format"
  std::string Grammar;                        // "grammar"
};

struct oai_usage {
  int PromptTokens = 0;      // "prompt_tokens"
  int CompletionTokens = 0;  // "completion_tokens"
  int TotalTokens = 0;       // "total_tokens" = prompt + completion
};

struct oai_choice {
  int Index = 0;              // "index", always 0
  oai_message Message;        // "message", role "assistant"
  std::string FinishReason;   // "finish_reason"
};

struct oai_chat_response {
  std::string ID;                 // "id"
  std::string Object = "chat.completion";  // "object"
  int64_t Created = 0;            // "created", seconds since 1970 UTC
  std::string Model;              // "model": who answered
  std::vector<oai_choice> Choices;  // "choices": exactly one
  oai_usage Usage;                // "usage"
};

struct oai_stream_delta {
  std::string Role;              // "role", left out when empty
  std::string Content;           // "content", left out when empty
  std::string ReasoningContent;  // "reasoning_content", left out when empty
};

struct oai_stream_choice {
  int Index = 0;                             // "index", always 0
  oai_stream_delta Delta;                    // "delta"
  std::optional<std::string> FinishReason;   // "finish_reason": null except in the last chunk
};

struct oai_stream_chunk {
  std::string ID;                              // "id"
  std::string Object = "chat.completion.chunk";  // "object"
  int64_t Created = 0;                         // "created"
  std::string Model;                           // "model"
  std::vector<oai_stream_choice> Choices;      // "choices": exactly one
};

// Decodes a request body. Unknown members are ignored and names match without
// regard to case; a member of the wrong type (a `content` that is not a string,
// for example) is an error naming it. The error text follows "invalid json: ".
Result<oai_chat_request> DecodeChatRequest(std::string_view body);

json::OrderedJson ToJson(const oai_message& m);
json::OrderedJson ToJson(const oai_usage& u);
json::OrderedJson ToJson(const oai_chat_response& r);
json::OrderedJson ToJson(const oai_stream_chunk& c);
json::OrderedJson ToJson(const ResponseFormat& f);

// A reply with one choice: the helper every whole-reply path uses.
oai_chat_response MakeChatResponse(const std::string& id, int64_t created, const std::string& model,
                                   oai_message message, const std::string& finish_reason,
                                   int prompt_tokens, int completion_tokens);

// A chunk with one choice.
oai_stream_chunk MakeStreamChunk(const std::string& id, int64_t created, const std::string& model,
                                 oai_stream_delta delta, std::optional<std::string> finish_reason);

// The request identity: "chatcmpl-<nanoseconds since 1970>" and the time in
// seconds read right after. Identifiers never repeat within the process.
struct RequestIdentity {
  std::string ID;
  int64_t Created = 0;
};
RequestIdentity NewRequestIdentity();

}  // namespace zelto::chat
