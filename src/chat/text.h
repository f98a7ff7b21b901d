// Small text helpers of the chat path.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace zelto::chat {

// Leading and trailing ASCII white space removed.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

}  // namespace zelto::chat
