// Every path no other route takes: the browser interface files.
#include <algorithm>

#include "server/router.h"
#include "server/static_files.h"
#include "util/install_root.h"
#include "util/paths.h"
#include "util/strings.h"

namespace zelto::server {

void router::handle_webui(const Request& req, Response& res, RequestContext&) {
  const std::string& path = req.path;
  // The console script is served from its own path, outside the static directory.
  if (path == "/console.js") return ServeFile(req, res, ConsoleScriptPath());
  if (HasPrefix(path, "/static/")) {
    // Drops the 8 characters of "/static/".
    std::string rest = path.substr(8);
    // Backslashes become slashes so that CleanPath treats them as separators.
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::string cleaned = CleanPath(rest);
    // A cleaned path that names the root itself or starts with ".." is refused before it is joined
    // to the root.
    if (cleaned == "." || HasPrefix(cleaned, "..")) return net::WriteNotFound(res);
    std::string static_root = JoinPath(InstallRoot(), "static");
    std::string candidate = JoinPath(static_root, cleaned);
    // An empty install root is refused. PathUnderRoot checks the joined path again, so nothing
    // outside static is served.
    if (InstallRoot().empty() || !PathUnderRoot(candidate, static_root)) return net::WriteNotFound(res);
    return ServeFile(req, res, candidate);
  }
  if (path == "/" || path == "/webui.html") return ServeFile(req, res, WebUIPath());
  net::WriteNotFound(res);
}

}  // namespace zelto::server
