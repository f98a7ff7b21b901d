// Logging for the binding and the engine: lines go to the process log, so the
// library's own lines and ours land in logs/zelto.log, where the load-log parser
// reads them back. Tests may watch the engine's lines through an observer.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "util/quote.h"

namespace zelto::bridge {

// Writes one complete line (without its newline) to the process log.
void LogLine(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Hands every line to `observer` as well, until replaced (an empty function
// removes it). For tests that check what the engine reports.
void SetLogObserver(std::function<void(std::string_view)> observer);

// Passes a line the library wrote on to the process log verbatim.
void LibraryLine(std::string_view line);

using zelto::Quote;

}  // namespace zelto::bridge
