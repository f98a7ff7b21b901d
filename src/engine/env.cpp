/*
 * Reads environment variables afresh on every call and turns them into trimmed strings, 64-bit
 * integers, 32-bit integers with a fallback, or switches that are on by default. ParseInt is the
 * single integer parser. envInt32 uses the fallback whenever ParseInt fails or the value does not
 * fit 32 bits.
 */
#include "engine/env.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <strings.h>

#include "engine/text_cleanup.h"
#include "util/env.h"

namespace zelto::engine {

std::string EnvRaw(const char* name) { return env::Get(name); }

std::string EnvTrimmed(const char* name) { return std::string(TrimSpace(EnvRaw(name))); }

std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars rejects a leading plus, so it is dropped here first. A lone "+" becomes empty and
  // fails, while a minus sign is left for from_chars to handle.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text, as in "12abc", fails rather than giving 12. A value beyond int64 also fails,
  // through the error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int32_t envInt32(const char* name, int32_t fallback) {
  auto v = ParseInt(EnvTrimmed(name));
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return fallback;
  }
  return static_cast<int32_t>(*v);
}

bool SwitchOnUnlessOff(const char* name) {
  std::string v = EnvTrimmed(name);
  // An unset or empty variable counts as on. After trimming, " 0 " turns the switch off, but "off"
  // leaves it on.
  return !(v == "0" || strcasecmp(v.c_str(), "false") == 0 || strcasecmp(v.c_str(), "no") == 0);
}

}  // namespace zelto::engine
