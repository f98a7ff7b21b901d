/*
 * Tests the JSON helpers: Parse with its nesting cap and readable error text, FindMember's
 * two-step key lookup, the typed Read functions that fill caller variables, and Dump's handling of
 * bytes that are not valid UTF-8.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto {
namespace {

TEST(Json, DepthCapRejectsDeepNestingWithoutRecursing) {
  std::string deep(100000, '[');
  // The depth cap must reject 100000 open brackets without recursing, and the error text mentions
  // "deeper".
  auto r = json::Parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("deeper"), std::string::npos);

  // The cap is 64 levels: 64 nested arrays parse, and 65 do not.
  std::string ok_depth = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(json::Parse(ok_depth).ok());
  std::string too_deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_FALSE(json::Parse(too_deep).ok());
  // Brackets inside strings (with escaped quotes) do not count.
  std::string in_string = "{\"a\":\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"}";
  EXPECT_TRUE(json::Parse(in_string).ok());
}

TEST(Json, ParseErrorsReadWithoutLibraryTag) {
  auto r = json::Parse("{not json");
  ASSERT_FALSE(r.ok());
  // Messages keep the parser's "parse error" text but drop its bracketed exception tag.
  EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("parse error"), std::string::npos);
}

TEST(Json, MembersMatchExactlyFirstThenIgnoringCase) {
  // An exact match comes first, so "model" finds "exact" even though "Model" appears earlier.
  // "max_tokens" has no exact match and falls back to a case-insensitive one, and a non-object
  // yields null.
  auto doc = json::Json::parse(R"({"Model":"upper","model":"exact","MAX_TOKENS":7})");
  EXPECT_EQ(*json::FindMember(doc, "model"), "exact");
  EXPECT_EQ(*json::FindMember(doc, "max_tokens"), 7);
  EXPECT_EQ(json::FindMember(doc, "absent"), nullptr);
  EXPECT_EQ(json::FindMember(json::Json::array(), "model"), nullptr);
}

TEST(Json, TypedReaders) {
  auto doc = json::Json::parse(
      R"({"s":"x","n":3,"f":1.5,"b":true,"null":null,"big":99999999999,"arr":[1]})");
  std::string s = "keep";
  // Null or missing members succeed and leave the target untouched; names match
  // case-insensitively, as "S" shows.
  EXPECT_TRUE(json::ReadString(doc, "null", s).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(json::ReadString(doc, "missing", s).ok());
  EXPECT_TRUE(json::ReadString(doc, "S", s).ok());
  EXPECT_EQ(s, "x");
  Status wrong = json::ReadString(doc, "arr", s);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "member \"arr\": expected a string, got array");

  int i = 0;
  EXPECT_TRUE(json::ReadInt(doc, "n", i).ok());
  EXPECT_EQ(i, 3);
  // ReadInt needs an integral value that fits the target type, so 99999999999 fails for int but
  // fits int64_t.
  EXPECT_FALSE(json::ReadInt(doc, "f", i).ok());    // 1.5 is not an integer
  EXPECT_FALSE(json::ReadInt(doc, "big", i).ok());  // does not fit
  int64_t wide = 0;
  EXPECT_TRUE(json::ReadInt(doc, "big", wide).ok());
  EXPECT_EQ(wide, 99999999999);

  std::optional<double> d;
  // null gives an empty optional, an integer converts to double, and a string is an error.
  EXPECT_TRUE(json::ReadOptionalDouble(doc, "null", d).ok());
  EXPECT_FALSE(d.has_value());
  EXPECT_TRUE(json::ReadOptionalDouble(doc, "n", d).ok());
  EXPECT_EQ(d, 3.0);
  EXPECT_FALSE(json::ReadOptionalDouble(doc, "s", d).ok());
  std::optional<bool> b;
  EXPECT_TRUE(json::ReadOptionalBool(doc, "b", b).ok());
  EXPECT_EQ(b, true);
}

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  json::Json j = {{"text", std::string("ok \xff\xfe end")}};
  // Each invalid byte becomes its own replacement sequence instead of raising an exception.
  EXPECT_EQ(json::Dump(j), "{\"text\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
}

}  // namespace
}  // namespace zelto
