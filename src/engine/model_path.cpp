// Model path routines shared by loading, the load coordinator and the endpoints.
#include <sys/stat.h>

#include <filesystem>

#include "engine/provider.h"

namespace zelto::engine {

namespace fs = std::filesystem;

namespace {

// Returns a view into the input, empty when the input is all blanks.
std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Lexical clean: no redundant separators, "." or ".." parts, no trailing slash.
std::string Clean(const fs::path& p) {
  // lexically_normal can keep a trailing slash, as in "a/b/"; the loop strips it but keeps a lone
  // "/". An empty result becomes ".".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// A relative path is joined to the working directory; an error reading that directory comes back
// as its message. Symlinks are not resolved.
Result<std::string> CleanAbsolute(std::string_view trimmed) {
  fs::path p{std::string(trimmed)};
  if (p.is_relative()) {
    std::error_code ec;
    fs::path wd = fs::current_path(ec);
    if (ec) return Error(ec.message());
    p = wd / p;
  }
  return Clean(p);
}

}  // namespace

Result<std::string> ResolveModelPath(std::string_view path) {
  std::string_view trimmed = Trim(path);
  if (trimmed.empty()) return Error("empty model path");
  Result<std::string> abs = CleanAbsolute(trimmed);
  if (!abs) return abs.error();
  struct stat st;
  // stat only checks that something exists at the path, so a directory passes too.
  if (::stat(abs->c_str(), &st) != 0) return Error("model file not found: " + *abs);
  return abs;
}

std::string DisplayModelPath(std::string_view path) {
  std::string out(Trim(path));
  if (out.empty()) return out;
  fs::path p(out);
  std::error_code ec;
  fs::path wd = fs::current_path(ec);
  if (!ec && p.is_absolute()) {
    fs::path rel = fs::path(Clean(p)).lexically_relative(wd);
    std::string r = rel.string();
    // With the working directory /srv, /srv/m/a.gguf shows as m/a.gguf. /opt/a.gguf gives a result
    // starting with "../", so it stays as given.
    bool escapes = r.empty() || r == ".." || r.rfind("../", 0) == 0;
    if (!escapes) out = r;
  }
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Errors come only from resolving `path`. If the loaded file no longer exists, its clean absolute
// form is compared instead, so it still matches its own path.
Result<bool> SameModelFile(Provider* provider, std::string_view path) {
  Result<std::string> want = ResolveModelPath(path);
  if (!want) return want.error();
  auto* active = dynamic_cast<ActiveModel*>(provider);
  if (active == nullptr || !active->ActiveModelLoaded()) return false;
  std::string current = active->ActiveModelPath();
  if (Trim(current).empty()) return false;
  Result<std::string> have = ResolveModelPath(current);
  if (have) return *have == *want;
  Result<std::string> cleaned = CleanAbsolute(Trim(current));
  return cleaned && *cleaned == *want;
}

}  // namespace zelto::engine
