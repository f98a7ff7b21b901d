/*
 * Walks the input one UTF-8 sequence at a time. DecodeRune validates and decodes each sequence,
 * IsPrintable decides whether it is copied as its original bytes, and Quote chooses an escape
 * otherwise. Invalid bytes advance by exactly one, so decoding resumes on the very next byte.
 */
#include "util/quote.h"

#include <fmt/format.h>

namespace zelto {

namespace {

// Decodes one UTF-8 sequence at the front of s. Returns the code point and its
// length, or -1 and length 1 for an invalid (overlong, surrogate, truncated) byte.
std::pair<long, size_t> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t len;
  long cp, min;
  if ((c & 0xE0) == 0xC0) {
    // The lead byte pattern fixes the length. min is the smallest code point that needs that
    // length, so a two-byte encoding of an ASCII letter is rejected as overlong.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < len) return {-1, 1};
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF, and the UTF-16 surrogate range, which UTF-8 may
  // not carry.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool IsPrintable(long r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  // The mask catches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, len] = DecodeRune(s);
    if (r < 0) {
      // The raw byte is printed because r holds -1 here.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.substr(0, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace zelto
