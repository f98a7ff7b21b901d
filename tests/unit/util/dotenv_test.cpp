/*
 * Tests the .env support. ParseDotenv turns text into an ordered list of name/value pairs, or into
 * an error naming the bad line. LoadDotenv reads a file and sets only the variables the process
 * lacks, and FindEnvFile picks which file to load. The parse cases double as a description of the
 * accepted syntax. The load tests change the real process environment and use names under a
 * ZT_DOTENV_ prefix.
 */
#include "util/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "util/env.h"

namespace zelto {
namespace {

struct ParseCase {
  const char* name;
  const char* text;
  EnvPairs want;
};

TEST(Dotenv, ParsesCommonSyntax) {
  const ParseCase cases[] = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"blank and comment lines", "\n# comment\n   \n  # indented\nA=1\n", {{"A", "1"}}},
      {"spaces around", "  A  =  spaced value  \n", {{"A", "spaced value"}}},
      {"export prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"name starting with export", "exported=1\n", {{"exported", "1"}}},
      {"trailing comment", "A=value # note\nB=a#b\n", {{"A", "value"}, {"B", "a#b"}}},
      {"empty value", "A=\nB=   \n", {{"A", ""}, {"B", ""}}},
      {"single quotes literal", "A='x \\n # y'\n", {{"A", "x \\n # y"}}},
      {"double quote escapes", R"(A="a\nb\t\"c\" \\ \$d")", {{"A", "a\nb\t\"c\" \\ $d"}}},
      {"unknown escape kept", R"(A="C:\path")", {{"A", "C:\\path"}}},
      {"quoted then comment", "A=\"v\"  # c\n", {{"A", "v"}}},
      {"multi-line double", "A=\"line1\nline2\"\nB=3\n", {{"A", "line1\nline2"}, {"B", "3"}}},
      {"multi-line single", "A='l1\nl2'\n", {{"A", "l1\nl2"}}},
      {"CRLF lines", "A=1\r\nB=\"q\"\r\n", {{"A", "1"}, {"B", "q"}}},
      {"equals in value", "URL=http://h/?a=b\n", {{"URL", "http://h/?a=b"}}},
      {"no final newline", "A=1", {{"A", "1"}}},
      {"duplicate kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenv(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Dotenv, RejectsBadLinesWithTheirNumber) {
  // An unterminated quote is reported at the line where it opened, even though the text ends lines
  // later. Text after a closing quote that is not a comment is an error.
  const std::pair<const char*, const char*> cases[] = {
      {"A=1\nnot an assignment\n", "line 2"},
      {"A=1\n=novalue\n", "line 2"},
      {"1A=x\n", "line 1"},
      {"A B=x\n", "line 1"},
      {"A=\"open\nB=2\n", "line 1"},
      {"A='open", "line 1"},
      {"A=\"v\" trailing\n", "line 1"},
  };
  for (const auto& [text, where] : cases) {
    auto got = ParseDotenv(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_NE(got.error().message().find(where), std::string::npos) << text << " -> " << got.error().message();
  }
}

TEST(Dotenv, LoadNeverOverridesAndLaterAssignmentWins) {
  testing::TempDir dir;
  std::ofstream(dir / ".env") << "ZT_DOTENV_KEEP=file\nZT_DOTENV_NEW=first\nZT_DOTENV_NEW=second\n"
                                 "ZT_DOTENV_EMPTY=file\n";
  setenv("ZT_DOTENV_KEEP", "process", 1);
  setenv("ZT_DOTENV_EMPTY", "", 1);
  unsetenv("ZT_DOTENV_NEW");
  // Values already in the process win, even empty ones. For names the process lacks, the last
  // assignment in the file wins.
  ASSERT_TRUE(LoadDotenv((dir / ".env").string()).ok());
  EXPECT_EQ(env::Get("ZT_DOTENV_KEEP"), "process");
  EXPECT_EQ(env::Get("ZT_DOTENV_EMPTY"), "");  // set but empty still counts as set
  EXPECT_EQ(env::Get("ZT_DOTENV_NEW"), "second");
}

TEST(Dotenv, BadFileSetsNothing) {
  testing::TempDir dir;
  std::ofstream(dir / ".env") << "ZT_DOTENV_PARTIAL=1\nbroken line\n";
  unsetenv("ZT_DOTENV_PARTIAL");
  // The whole file is parsed before anything is set, so a bad second line also keeps the valid
  // first line from being applied; a missing file is an error too.
  EXPECT_FALSE(LoadDotenv((dir / ".env").string()).ok());
  EXPECT_FALSE(env::IsSet("ZT_DOTENV_PARTIAL"));
  EXPECT_FALSE(LoadDotenv((dir / "missing.env").string()).ok());
}

// The writes below show the search order: the start directory, then each parent, nearest first,
// and only then the executable's directory, then its parent. Each new file comes earlier in that
// order than the one before it, so each lookup must return the newest file.
TEST(Dotenv, FindWalksUpThenLooksBesideTheExecutable) {
  testing::TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  auto exe_dir = dir / "dist" / "bin";
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(exe_dir);

  // Nothing anywhere under the temp root (a stray /tmp/.env would also be found, so
  // compare only when the walk could not have left the root).
  std::string none = FindEnvFile(deep.string(), exe_dir.string());
  if (!none.empty()) {
    // rfind at position 0 is a prefix test: any file found here must lie outside the temp root.
    EXPECT_FALSE(none.rfind(dir.path().string(), 0) == 0) << none;
  }

  std::ofstream(dir / "dist" / ".env") << "X=1\n";
  EXPECT_EQ(FindEnvFile(deep.string(), exe_dir.string()), (dir / "dist" / ".env").string());
  std::ofstream(exe_dir / ".env") << "X=1\n";
  EXPECT_EQ(FindEnvFile(deep.string(), exe_dir.string()), (exe_dir / ".env").string());
  std::ofstream(dir / "a" / ".env") << "X=1\n";
  EXPECT_EQ(FindEnvFile(deep.string(), exe_dir.string()), (dir / "a" / ".env").string());
  std::ofstream(deep / ".env") << "X=1\n";
  EXPECT_EQ(FindEnvFile(deep.string(), exe_dir.string()), (deep / ".env").string());
}

}  // namespace
}  // namespace zelto
