/*
 * Parses .env text into ordered name/value pairs and applies them to the environment. Parser walks
 * the text with one position and a line counter. For each line that is not blank or a comment, it
 * reads a name up to '=', then either a quoted value, which may span lines, or a bare value up to
 * a comment. LoadDotenv keeps the last value of a repeated name in first-seen order and sets only
 * variables not already set. FindEnvFile chooses which file to load.
 */
#include "util/dotenv.h"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

#include "util/env.h"
#include "util/paths.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zelto {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first character must be a letter or underscore; later ones may also be digits, '.' or '-'.
// "A.b-1" is valid and "1A" is not.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && (digit || c == '.' || c == '-')))) return false;
  }
  return true;
}

// Walks the text one assignment at a time; `line` counts lines for messages.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<EnvPairs> Run() {
    EnvPairs out;
    while (pos_ < s_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (s_[pos_] == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      int start_line = line_;
      auto name = ReadName();
      // Name errors already carry their line. Value errors get the start line prefixed here,
      // because a quoted value may have advanced line_.
      if (!name.ok()) return name.error();
      auto value = ReadValue();
      if (!value.ok()) return Error(fmt::format("line {}: {}", start_line, value.error().message()));
      out.emplace_back(std::move(*name), std::move(*value));
      // NextLine discards whatever follows the value on its line, such as a comment after a
      // closing quote.
      NextLine();
    }
    return out;
  }

 private:
  bool AtLineEnd() const { return pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r'; }
  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
  }
  void SkipToLineEnd() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }
  void NextLine() {
    SkipToLineEnd();
    if (pos_ < s_.size()) ++pos_;
    ++line_;
  }

  Result<std::string> ReadName() {
    size_t eq = s_.find('=', pos_);
    size_t nl = s_.find('\n', pos_);
    // The '=' must come before the next newline, so a lone "FOO" line is an error even when a
    // later line holds '='.
    if (eq == std::string_view::npos || (nl != std::string_view::npos && nl < eq)) {
      return Error(fmt::format("line {}: expected NAME=value", line_));
    }
    std::string_view name = TrimView(s_.substr(pos_, eq - pos_));
    // "export FOO=1" yields FOO. "exportFOO" stays as the name, and a bare "export" is a valid
    // name.
    if (HasPrefix(name, "export") && name.size() > 6 && IsBlank(name[6])) {
      name = TrimView(name.substr(6));
    }
    if (!ValidName(name)) {
      return Error(fmt::format("line {}: invalid variable name {}", line_, Quote(name)));
    }
    pos_ = eq + 1;
    return std::string(name);
  }

  Result<std::string> ReadValue() {
    SkipBlanks();
    // A quote opens a quoted value only as the first character after the blanks that follow '='.
    if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) return ReadQuoted(s_[pos_]);
    size_t end = pos_;
    while (end < s_.size() && s_[end] != '\n') {
      // '#' starts a comment only after a blank: "a#b" stays whole, while "a #b" keeps only "a".
      if (s_[end] == '#' && end > pos_ && IsBlank(s_[end - 1])) break;
      ++end;
    }
    std::string value = Trim(s_.substr(pos_, end - pos_));
    pos_ = end;
    return value;
  }

  Result<std::string> ReadQuoted(char quote) {
    ++pos_;
    std::string value;
    while (true) {
      if (pos_ >= s_.size()) return Error("unterminated quoted value");
      char c = s_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      // Escapes work only inside double quotes; single-quoted text is taken literally. An unknown
      // escape keeps its backslash, so \q stays as two characters.
      if (c == '\\' && quote == '"' && pos_ < s_.size()) {
        char e = s_[pos_++];
        switch (e) {
          case 'n': value.push_back('\n'); break;
          case 'r': value.push_back('\r'); break;
          case 't': value.push_back('\t'); break;
          case '\\': case '"': case '$': value.push_back(e); break;
          default:
            value.push_back('\\');
            value.push_back(e);
            // A backslash before a newline is kept with the newline, and the line count still
            // advances.
            if (e == '\n') ++line_;
        }
        continue;
      }
      value.push_back(c);
    }
    // Only white space or a comment may follow the closing quote.
    SkipBlanks();
    // A line such as A="x" y is rejected, while A="x" # note is accepted.
    if (!AtLineEnd() && s_[pos_] != '#') return Error("unexpected text after the closing quote");
    return value;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<EnvPairs> ParseDotenv(std::string_view text) { return Parser(text).Run(); }

Status LoadDotenv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("open {}: cannot read the file", path));
  std::stringstream buf;
  buf << in.rdbuf();
  auto pairs = ParseDotenv(buf.str());
  if (!pairs.ok()) return pairs.error();
  std::map<std::string, std::string> last;
  std::vector<std::string> order;
  for (auto& [name, value] : *pairs) {
    // For A=1, B=2, A=3 the order is A, B, and A takes 3.
    if (!last.count(name)) order.push_back(name);
    last[name] = value;
  }
  // Variables already in the environment keep their values over the file's.
  for (const auto& name : order) env::SetIfUnset(name, last[name]);
  return Status::Ok();
}

std::string FindEnvFile(const std::string& start_dir, const std::string& exe_dir) {
  if (!start_dir.empty()) {
    std::string dir = CleanPath(start_dir);
    while (true) {
      std::string candidate = JoinPath(dir, ".env");
      if (PathExists(candidate)) return candidate;
      std::string parent = DirName(dir);
      // The walk ends at the root, where DirName returns the same folder.
      if (parent == dir) break;
      dir = parent;
    }
  }
  if (!exe_dir.empty()) {
    // The executable's folder and its parent are searched only when the walk up from start_dir
    // found nothing.
    for (const std::string& dir : {CleanPath(exe_dir), DirName(CleanPath(exe_dir))}) {
      std::string candidate = JoinPath(dir, ".env");
      if (PathExists(candidate)) return candidate;
    }
  }
  // An empty result means no file was found.
  return "";
}

}  // namespace zelto
