// Small text helpers shared by every module. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelto {

// Removes ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);

std::string ToLower(std::string_view s);  // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace zelto
