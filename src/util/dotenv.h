// A reader of .env files in the common dotenv syntax:
//
//   # comment              blank lines and comment lines are skipped
//   NAME=value             value trimmed; " #" starts a trailing comment
//   export NAME=value      the "export " prefix is accepted and ignored
//   NAME='literal'         single quotes: taken as written, may span lines
//   NAME="a\nb \"q\""      double quotes: \n \r \t \\ \" \$ escapes, may span lines
//
// A file with any bad line is rejected as a whole. Pure except LoadDotenv and
// FindEnvFile, which touch the file system and (LoadDotenv) the environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zelto {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The assignments in file order (a name assigned twice appears twice).
Result<EnvPairs> ParseDotenv(std::string_view text);

// Reads and parses `path`, then sets each variable that does not exist yet in the
// environment (a later assignment in the file wins over an earlier one).
Status LoadDotenv(const std::string& path);

// The first ".env" found in `start_dir` and each of its parents up to the root,
// then in `exe_dir` and its parent; "" when there is none.
std::string FindEnvFile(const std::string& start_dir, const std::string& exe_dir);

}  // namespace zelto
