// The process log. Every line goes to standard error and, once OpenLogFile has
// succeeded, is also appended to the log file; each line starts with the local date
// and time ("2026/12/16 08:01:02 "). There are no levels: a message names its
// component by its prefix ("zelto: ", "zelto/engine: ", ...).
//
// Thread-safe: lines from different threads never interleave.
//
//   zelto::Logf("zelto: listen {}: {}", addr, err.message());
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace zelto {

// Writes one message (a line break is added when it does not end in one).
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// For secrets that the person at the console must see but that must never reach a
// file (the generated admin password): standard error only, same prefix.
void LogStderrOnly(std::string_view message);

// Text written by a library into our log, passed on verbatim (no prefix), to both
// outputs, so parsers of the log file see the library's own line shapes.
void LogRaw(std::string_view text);

// Opens (creating with 0644) `path` for appending; from then on lines go to both
// outputs. The folder must exist. Replaces a previously opened file.
Status OpenLogFile(const std::string& path);
// Stops writing to the file (tests; exit).
void CloseLogFile();

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string LogPrefixNow();

}  // namespace zelto
