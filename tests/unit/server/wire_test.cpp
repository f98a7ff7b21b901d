/*
 * Checks the chat wire format in both directions. DecodeChatRequest turns a JSON body into a
 * request whose optional members stay empty when missing or null, and on failure returns an error
 * whose message names the member path. MakeChatResponse and MakeStreamChunk build reply and chunk
 * values, which ToJson and json::Dump turn into exact bytes, so member order and omitted members
 * are pinned as well. NewRequestIdentity supplies the id and creation time that a reply carries.
 */
#include "chat/wire.h"

#include <gtest/gtest.h>

#include <set>

namespace zelto::chat {
namespace {

// Member names match without regard to case (Model, MESSAGES, Role, Content), and unknown members
// are skipped at any depth. A null array element decodes as an empty message, and an integer top_p
// is accepted as a number.
TEST(Wire, DecodesRequestIgnoringCaseAndUnknownMembers) {
  auto r = DecodeChatRequest(R"({
    "Model": " qwen ", "MESSAGES": [{"role":"system","content":"be brief"},
                                    {"Role":"user","Content":"hi","extra":1}, null],
    "stream": true, "max_tokens": 64, "temperature": 0.2, "top_p": 1,
    "repeat_penalty": null, "think": false, "grammar": "root ::= \"a\"",
    "response_format": {"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"}}},
    "unknown": {"deep": [1,2,3]}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Model, " qwen ");  // trimmed by the endpoint, not the decoder
  ASSERT_EQ(r->Messages.size(), 3u);
  EXPECT_EQ(r->Messages[1].Role, "user");
  EXPECT_EQ(r->Messages[1].Content, "hi");
  EXPECT_EQ(r->Messages[2].Role, "");
  EXPECT_TRUE(r->Stream);
  EXPECT_EQ(r->MaxTokens, 64);
  EXPECT_EQ(r->Temperature, 0.2);
  EXPECT_EQ(r->TopP, 1.0);
  EXPECT_FALSE(r->RepeatPenalty.has_value());
  EXPECT_EQ(r->Think, false);
  EXPECT_EQ(r->Grammar, "root ::= \"a\"");
  ASSERT_TRUE(r->ResponseFormat.has_value());
  EXPECT_EQ(r->ResponseFormat->Type, "json_schema");
  ASSERT_TRUE(r->ResponseFormat->JSONSchema.has_value());
  EXPECT_EQ(r->ResponseFormat->JSONSchema->Schema, json::Json::parse(R"({"type":"object"})"));
}

// Each wanted text is matched as a substring of the error message, so it pins the member path and
// the expected-versus-found types without fixing the whole wording.
TEST(Wire, DecodeFailuresNameTheMember) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "parse error"},
      {"not json", "parse error"},
      {"[1,2]", "expected an object, got array"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       "messages[0]: member \"content\": expected a string, got array"},
      {R"({"messages":[{"role":"user","content":5}]})", "expected a string, got number"},
      {R"({"messages":{"role":"user"}})", "member \"messages\": expected an array, got object"},
      {R"({"messages":["hi"]})", "messages[0]: expected an object, got string"},
      {R"({"max_tokens":"64"})", "member \"max_tokens\": expected an integer, got string"},
      {R"({"max_tokens":1.5})", "expected an integer"},
      {R"({"stream":"yes"})", "member \"stream\": expected a boolean"},
      {R"({"temperature":"hot"})", "member \"temperature\": expected a number"},
      {R"({"response_format":"json"})", "response_format: expected an object"},
      {R"({"response_format":{"json_schema":{"schema":[1]}}})", "member \"schema\": expected an object"},
  };
  for (const auto& [body, want] : cases) {
    auto r = DecodeChatRequest(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_NE(r.error().message().find(want), std::string::npos) << body << " -> " << r.error().message();
  }
  // A JSON null body and an empty messages array are both accepted, so emptiness is left for later
  // checks.
  EXPECT_TRUE(DecodeChatRequest("null").ok());
  EXPECT_TRUE(DecodeChatRequest(R"({"messages":[]})").ok());
}

TEST(Wire, ReplyAndChunkMemberOrder) {
  // The role passed in ("ignored") comes out as "assistant", the empty reasoning is left out, and
  // total_tokens is the sum: 5 + 2 = 7.
  auto reply = MakeChatResponse("chatcmpl-1", 1700000000, "m", oai_message{"ignored", "Hello", ""}, "stop", 5, 2);
  EXPECT_EQ(json::Dump(ToJson(reply)),
            R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");

  // reasoning_content appears only when it is non-empty, after content.
  auto with_reasoning = MakeChatResponse("c", 1, "m", oai_message{"", "A", "because"}, "stop", 0, 0);
  EXPECT_EQ(json::Dump(ToJson(with_reasoning.Choices[0].Message)),
            R"({"role":"assistant","content":"A","reasoning_content":"because"})");

  // Empty delta strings are dropped, so the first chunk carries only the role, while finish_reason
  // is written as an explicit null. The last chunk has an empty delta and the finish reason.
  auto first = MakeStreamChunk("c", 1, "m", oai_stream_delta{"assistant", "", ""}, std::nullopt);
  EXPECT_EQ(json::Dump(ToJson(first)),
            R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
            R"("choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}]})");
  auto last = MakeStreamChunk("c", 1, "m", oai_stream_delta{}, std::string("length"));
  EXPECT_EQ(json::Dump(ToJson(last)),
            R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
            R"("choices":[{"index":0,"delta":{},"finish_reason":"length"}]})");
}

// 10000 identities must be unique and carry the "chatcmpl-" prefix, with Created above a fixed
// lower bound.
TEST(Wire, IdentitiesNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    auto id = NewRequestIdentity();
    ASSERT_EQ(id.ID.rfind("chatcmpl-", 0), 0u);
    ASSERT_TRUE(seen.insert(id.ID).second) << id.ID;
    ASSERT_GT(id.Created, 1600000000);
  }
}

}  // namespace
}  // namespace zelto::chat
