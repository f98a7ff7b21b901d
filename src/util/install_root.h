// Where the browser interface files live (the install root) and the containment
// test used before serving any file from it.
//
// The install root is ZELTO_INSTALL_ROOT when set (cleaned), else the executable's
// folder, or that folder's parent when the folder is named "dist" (any case).
// Reads the environment on every call; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelto {

std::string InstallRoot();  // "" when the executable's path is unknown

// The file to serve for "/" and "/webui.html": the install root's webui.html when it
// exists, else the working directory's, else the bare relative name.
std::string WebUIPath();
// The same rule for console.js.
std::string ConsoleScriptPath();

// True when `path` is `root` or lies inside it, after cleaning both. Comparison is
// exact (file system paths here are case-sensitive). Empty arguments give false.
bool PathUnderRoot(std::string_view path, std::string_view root);

}  // namespace zelto
