// What this build is: the product version and the build stamp the build system sets.
#pragma once

#include <string_view>

namespace zelto {

inline constexpr std::string_view kVersion = "0.3.0";

std::string_view BuildTime();    // RFC 3339, UTC
std::string_view BuildCommit();  // short commit hash, or empty outside a git checkout

}  // namespace zelto
