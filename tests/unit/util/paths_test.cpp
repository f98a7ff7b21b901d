/*
 * Tests the lexical path helpers and InstallRoot. CleanPath works on the text alone, and DirName,
 * BaseName, JoinPath and PathUnderRoot follow its rules. The InstallRoot test sets and clears
 * ZELTO_INSTALL_ROOT in the process environment.
 */
#include "util/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/install_root.h"

namespace zelto {
namespace {

TEST(Paths, CleanPathIsLexical) {
  // Repeated and trailing slashes collapse, "." disappears, and ".." removes one name. On a
  // relative path a surplus ".." is kept, while on an absolute path it stops at "/". "..." and
  // "..b" are ordinary names, and empty input gives ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"a/b/c", "a/b/c"},
      {"a//b///c/", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"a/../../x", "../x"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"..", ".."},
      {"...", "..."},
      {"a/..b", "a/..b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "'" << in << "'";
}

TEST(Paths, DirAndBase) {
  EXPECT_EQ(DirName("/a/b/c.gguf"), "/a/b");
  EXPECT_EQ(DirName("c.gguf"), ".");
  EXPECT_EQ(DirName("/c"), "/");
  EXPECT_EQ(BaseName("/a/b/c.gguf"), "c.gguf");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
  // The joined result is cleaned, so "../x" climbs out of the first path, while an absolute second
  // path is appended under the first instead of replacing it.
  EXPECT_EQ(JoinPath("/root/static", "../x"), "/root/x");
  EXPECT_EQ(JoinPath("/root/static", "/etc/passwd"), "/root/static/etc/passwd");
}

TEST(Paths, PathUnderRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  // Both sides are cleaned and compared by whole components, so "/srv/staticx" is not under
  // "/srv/static" but "a/../b.css" is; an empty path or an empty root never matches.
  const Case cases[] = {
      {"/srv/static/app.js", "/srv/static", true},
      {"/srv/static", "/srv/static", true},
      {"/srv/static/", "/srv/static", true},
      {"/srv/static/a/../b.css", "/srv/static", true},
      {"/srv/static/../webui.html", "/srv/static", false},
      {"/srv/staticx/evil.js", "/srv/static", false},
      {"/srv/Static/app.js", "/srv/static", false},  // file system paths are case-sensitive here
      {"/etc/passwd", "/srv/static", false},
      {"/anything", "/", true},
      {"", "/srv/static", false},
      {"/srv/static/a", "", false},
      {"static/a.css", "static", true},
      {"static/../a.css", "static", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathUnderRoot(c.path, c.root), c.want) << c.path << " under " << c.root;
  }
}

TEST(Paths, InstallRootRules) {
  // The variable's value is cleaned before use; once it is unset, the root falls back to the
  // executable's directory.
  setenv("ZELTO_INSTALL_ROOT", "/opt/zelto/./web/", 1);
  EXPECT_EQ(InstallRoot(), "/opt/zelto/web");
  unsetenv("ZELTO_INSTALL_ROOT");
  std::string exe_dir = DirName(SelfExe());
  ASSERT_FALSE(exe_dir.empty());
  // The test binaries live in build/bin, not in a folder named "dist".
  EXPECT_EQ(InstallRoot(), exe_dir);
}

}  // namespace
}  // namespace zelto
