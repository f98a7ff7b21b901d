// Logging for the binding and the engine. Lines go through one function so the
// library's own log and ours land in the same place (the load-log parser reads
// them back from logs/zelto.log).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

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

// Double-quoted with Go-style escapes, as log messages quote paths and texts.
std::string Quote(std::string_view s);

}  // namespace zelto::bridge
