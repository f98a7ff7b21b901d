/*
 * Finds the install root from the environment or from the executable's path. It looks up browser
 * interface files beside that root, falling back to the working directory, and tests lexical
 * containment of a path in a root.
 */
#include "util/install_root.h"

#include <unistd.h>

#include <climits>

#include "util/env.h"
#include "util/paths.h"
#include "util/strings.h"

namespace zelto {

namespace {

std::string WorkingDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return "";
  return buf;
}

std::string FileBesideRoot(const char* name) {
  std::string root = InstallRoot();
  if (!root.empty()) {
    std::string p = JoinPath(root, name);
    if (PathExists(p)) return p;
  }
  std::string cwd = WorkingDir();
  if (!cwd.empty()) {
    std::string p = JoinPath(cwd, name);
    if (PathExists(p)) return p;
  }
  return name;
}

}  // namespace

std::string InstallRoot() {
  std::string configured = env::Get("ZELTO_INSTALL_ROOT");
  if (!configured.empty()) return CleanPath(configured);
  std::string exe = SelfExe();
  if (exe.empty()) return "";
  std::string dir = DirName(exe);
  if (EqualFold(BaseName(dir), "dist")) return DirName(dir);
  return dir;
}

std::string WebUIPath() { return FileBesideRoot("webui.html"); }
std::string ConsoleScriptPath() { return FileBesideRoot("console.js"); }

bool PathUnderRoot(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  std::string p = CleanPath(path);
  std::string r = CleanPath(root);
  if (p == r) return true;
  // The added slash keeps a sibling out: root /opt/z becomes /opt/z/, which /opt/zx does not start
  // with. The root "/" already ends in one, so it gets none.
  if (r != "/") r.push_back('/');
  return HasPrefix(p, r);
}

}  // namespace zelto
