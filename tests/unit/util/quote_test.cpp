#include "util/quote.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(Quote, MatchesTheConventionalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"C:\\models\\a.gguf", R"("C:\\models\\a.gguf")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"héllo 日本 🙂", "\"héllo 日本 🙂\""},
      {"\xff\xfe", R"("\xff\xfe")"},           // invalid UTF-8 bytes
      {"\xc3", R"("\xc3")"},                   // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},         // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte order mark
  };
  // Printing want with a failure shows which case failed.
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

}  // namespace
}  // namespace zelto
