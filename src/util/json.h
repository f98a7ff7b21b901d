// JSON reading and writing conventions shared by every module:
// - parsing refuses documents nested deeper than a cap (a hostile body cannot
//   exhaust the stack);
// - reading a record matches member names exactly first, then without regard to
//   case; unknown members are ignored; null leaves a field as it was;
// - writing never fails on invalid UTF-8 (such bytes become U+FFFD).
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zelto::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 64;

// Parses a whole document. The error text is the parser's message without its
// library-internal tag, e.g. "syntax error while parsing value - invalid literal; ...".
Result<Json> Parse(std::string_view text, int max_depth = kMaxDepth);

// True when arrays/objects in `text` nest deeper than `max_depth` (strings skipped).
bool NestsDeeperThan(std::string_view text, int max_depth);

// Compact encoding; invalid UTF-8 is replaced, never thrown.
std::string Dump(const Json& value);
std::string Dump(const OrderedJson& value);
// Indented by two spaces (files on disk).
std::string DumpIndented(const Json& value);
std::string DumpIndented(const OrderedJson& value);

// "string", "number", "object", ... as people read them in error messages.
std::string TypeName(const Json& value);

// The member named `key` of an object: exact match first, then case-insensitive.
// nullptr when absent or when `object` is not an object.
const Json* FindMember(const Json& object, std::string_view key);

// Typed readers: an absent or null member leaves `out` unchanged and succeeds; a
// member of the wrong type fails with `member "key": expected T, got U`.
Status ReadString(const Json& object, std::string_view key, std::string& out);
Status ReadBool(const Json& object, std::string_view key, bool& out);
Status ReadInt(const Json& object, std::string_view key, int64_t& out);
Status ReadInt(const Json& object, std::string_view key, int& out);
Status ReadDouble(const Json& object, std::string_view key, double& out);
Status ReadOptionalBool(const Json& object, std::string_view key, std::optional<bool>& out);
Status ReadOptionalDouble(const Json& object, std::string_view key, std::optional<double>& out);

}  // namespace zelto::json
