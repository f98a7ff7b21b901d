// Environment readers of the engine. Values are read at the moment of use, since
// the settings endpoints may change them while the server runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::engine {

// The variable's value, empty when unset.
std::string EnvRaw(const char* name);
// The variable trimmed of surrounding white space.
std::string EnvTrimmed(const char* name);

// A whole decimal integer (optional sign), nothing else around it.
std::optional<int64_t> ParseInt(std::string_view s);

// envInt32: the trimmed variable as an integer, `fallback` when empty or not one.
int32_t envInt32(const char* name, int32_t fallback);

// A switch that is on unless set to "0", "false" or "no" (any letter case).
bool SwitchOnUnlessOff(const char* name);

}  // namespace zelto::engine
