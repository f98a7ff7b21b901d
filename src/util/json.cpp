/*
 * Wraps nlohmann::json parsing, dumping and typed member reads. Parse first runs a character scan
 * for nesting depth and only then hands the text to the library, turning its exceptions into Error
 * values with the tag stripped. Each typed reader goes through FindMember, succeeds untouched on
 * an absent or null member, and reports a mismatch through WrongType using TypeName's wording. The
 * optional readers delegate to the plain ones and set their optional only on success.
 */
#include "util/json.h"

#include <fmt/format.h>

#include <limits>

#include "util/strings.h"

namespace zelto::json {

namespace {

Error WrongType(std::string_view key, const char* want, const Json& got) {
  return Error(fmt::format("member \"{}\": expected {}, got {}", key, want, TypeName(got)));
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string StripTag(std::string msg) {
  // Text up to and including the first "] " is removed only when the message opens with '['; any
  // other message comes back unchanged.
  if (!msg.empty() && msg.front() == '[') {
    size_t close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

}  // namespace

bool NestsDeeperThan(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Inside a string every character is skipped, and a backslash skips the one after it too. An
    // escaped quote therefore does not end the string, and brackets inside text never count.
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth is checked as it rises, so the scan stops at the first bracket beyond the cap: with
      // max_depth 2, "[[[" returns true at the third '['. Closing brackets only lower the counter;
      // balance is left to the parser.
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<Json> Parse(std::string_view text, int max_depth) {
  if (NestsDeeperThan(text, max_depth)) {
    return Error(fmt::format("document nests deeper than {} levels", max_depth));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(StripTag(e.what()));
  }
}

std::string Dump(const Json& value) {
  // Indent -1 gives one line, and ensure_ascii false lets UTF-8 pass through unescaped. The
  // replace handler turns invalid bytes into U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string Dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string DumpIndented(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}
std::string DumpIndented(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    // Any other type, such as binary or discarded, reads as "value".
    default: return "value";
  }
}

const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // The exact lookup comes first, so an exact name wins over a case-folded one. The scan then
  // returns the first member, in the object's iteration order, whose name matches ignoring ASCII
  // case.
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Status ReadString(const Json& object, std::string_view key, std::string& out) {
  const Json* m = FindMember(object, key);
  if (!m || m->is_null()) return Status::Ok();
  if (!m->is_string()) return WrongType(key, "a string", *m);
  out = m->get<std::string>();
  return Status::Ok();
}

Status ReadBool(const Json& object, std::string_view key, bool& out) {
  const Json* m = FindMember(object, key);
  if (!m || m->is_null()) return Status::Ok();
  if (!m->is_boolean()) return WrongType(key, "a boolean", *m);
  out = m->get<bool>();
  return Status::Ok();
}

Status ReadInt(const Json& object, std::string_view key, int64_t& out) {
  const Json* m = FindMember(object, key);
  if (!m || m->is_null()) return Status::Ok();
  // nlohmann counts unsigned values as integers too, so this branch excludes them. Non-negative
  // numbers parsed as unsigned go to the range check below.
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
    return Status::Ok();
  }
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    // Values above INT64_MAX, e.g. 9223372036854775808, are refused instead of wrapping to a
    // negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error(fmt::format("member \"{}\": number out of range", key));
    }
    out = static_cast<int64_t>(u);
    return Status::Ok();
  }
  // Floats fail here, including 1.0, which the library stores as a float: only integer-typed JSON
  // numbers are accepted.
  return WrongType(key, "an integer", *m);
}

Status ReadInt(const Json& object, std::string_view key, int& out) {
  // Seeding wide with out means an absent or null member leaves wide as out was, so the range
  // check passes and out is rewritten with its own value.
  int64_t wide = out;
  Status st = ReadInt(object, key, wide);
  if (!st.ok()) return st;
  // e.g. 3000000000 fits in int64 but exceeds INT_MAX, so it is refused and out is left unchanged.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Error(fmt::format("member \"{}\": number out of range", key));
  }
  out = static_cast<int>(wide);
  return Status::Ok();
}

Status ReadDouble(const Json& object, std::string_view key, double& out) {
  const Json* m = FindMember(object, key);
  if (!m || m->is_null()) return Status::Ok();
  if (!m->is_number()) return WrongType(key, "a number", *m);
  // get<double> converts integer members as well, so 3 reads as 3.0.
  out = m->get<double>();
  return Status::Ok();
}

Status ReadOptionalBool(const Json& object, std::string_view key, std::optional<bool>& out) {
  const Json* m = FindMember(object, key);
  // The lookup is repeated here so an absent or null member leaves the optional as it was,
  // possibly still holding an earlier value, instead of setting it to the default from ReadBool.
  if (!m || m->is_null()) return Status::Ok();
  bool v = false;
  Status st = ReadBool(object, key, v);
  if (st.ok()) out = v;
  return st;
}

Status ReadOptionalDouble(const Json& object, std::string_view key, std::optional<double>& out) {
  const Json* m = FindMember(object, key);
  if (!m || m->is_null()) return Status::Ok();
  double v = 0;
  Status st = ReadDouble(object, key, v);
  if (st.ok()) out = v;
  return st;
}

}  // namespace zelto::json
