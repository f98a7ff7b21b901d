// Lexical path helpers and the executable's own location. Pure except SelfExe.
#pragma once

#include <string>
#include <string_view>

namespace zelto {

// The shortest path equivalent to `path` by purely lexical processing: duplicate
// separators collapse, "." elements go, ".." removes the element before it (a ".."
// at the root stays at the root; leading ".." of a relative path are kept). An empty
// result becomes ".".
std::string CleanPath(std::string_view path);

// Joins with one separator and cleans.
std::string JoinPath(std::string_view a, std::string_view b);

// The folder part of `path` (cleaned), "." when it has none.
std::string DirName(std::string_view path);
// The last element of `path` ("." for empty, "/" for the root).
std::string BaseName(std::string_view path);

// This executable's path with symbolic links resolved, cleaned; "" when unknown.
std::string SelfExe();

// True when the path names an existing file system entry (a dangling link is false).
bool PathExists(const std::string& path);

}  // namespace zelto
