/*
 * Wraps getenv, setenv and unsetenv behind one process-wide shared mutex. Lookup takes it shared,
 * while Set, Unset and SetIfUnset take it exclusively. Every other reader is built on Lookup,
 * which copies the value into a std::string while the lock is still held. SetIfUnset tests and
 * writes under a single exclusive lock, so two callers cannot both find the name missing.
 */
#include "util/env.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "util/strings.h"

namespace zelto::env {

namespace {
// A function-local static is built on first use, so the lock exists even when called during static
// initialisation of other files.
std::shared_mutex& Mu() {
  static std::shared_mutex mu;
  return mu;
}
}  // namespace

std::optional<std::string> Lookup(std::string_view name) {
  std::string key(name);
  std::shared_lock lock(Mu());
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Get(std::string_view name) { return Lookup(name).value_or(""); }

std::string GetTrimmed(std::string_view name) { return Trim(Get(name)); }

bool IsSet(std::string_view name) { return Lookup(name).has_value(); }

void Set(std::string_view name, std::string_view value) {
  std::string key(name), val(value);
  std::unique_lock lock(Mu());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void Unset(std::string_view name) {
  std::string key(name);
  std::unique_lock lock(Mu());
  ::unsetenv(key.c_str());
}

bool SetIfUnset(std::string_view name, std::string_view value) {
  std::string key(name), val(value);
  std::unique_lock lock(Mu());
  if (std::getenv(key.c_str())) return false;
  ::setenv(key.c_str(), val.c_str(), 1);
  return true;
}

bool IsOn(std::string_view name) {
  std::string v = ToLower(GetTrimmed(name));
  return v == "1" || v == "true" || v == "yes";
}

bool IsNotOff(std::string_view name) {
  std::string v = ToLower(GetTrimmed(name));
  return !(v == "0" || v == "false" || v == "no");
}

}  // namespace zelto::env
