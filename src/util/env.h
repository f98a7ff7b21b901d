// The process environment is the configuration of the whole system: start-up and
// the settings endpoints write it, every module reads its variables at the moment of
// use. All reads and writes of our own code go through here, under one lock, so a
// reader never sees a value being replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelto::env {

// The value, or nullopt when the variable is not set at all.
std::optional<std::string> Lookup(std::string_view name);
// The value, or "" when unset.
std::string Get(std::string_view name);
// The value trimmed of white space ("" when unset).
std::string GetTrimmed(std::string_view name);
bool IsSet(std::string_view name);

// Overwrites (or creates) the variable.
void Set(std::string_view name, std::string_view value);
void Unset(std::string_view name);
// Sets the variable only when it does not exist yet; returns whether it was set.
bool SetIfUnset(std::string_view name, std::string_view value);

// Switch readers. Each variable names its own words; these are the common sets.
// True for "1", "true", "yes" (trimmed, any case).
bool IsOn(std::string_view name);
// False for "0", "false", "no" (trimmed, any case); true otherwise, unset included.
bool IsNotOff(std::string_view name);

}  // namespace zelto::env
