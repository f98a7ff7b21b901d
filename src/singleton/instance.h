// This copy as other copies see it: process id, executable path and start time, the
// rules by which two copies count as the same program, and the checks that guard the
// takeover's shutdown request.
//
// Thread-safe: the start time is recorded once when the program initialises.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::singleton {

// The name a running executable is moved aside to when a new build takes its place.
inline constexpr std::string_view kOldExeName = "zelto.old";

struct Instance {
  long pid = 0;
  std::string exe;
  std::chrono::system_clock::time_point started;
};

// Path of this executable, symbolic links resolved, cleaned; empty when unknown.
std::string SelfExe();

// pid, SelfExe() and the process start time.
Instance Self();

// {"pid":…,"exe":…,"started":…} followed by a line break.
std::string InstanceJson(const Instance& instance);

// Decodes another copy's /instance reply.
std::optional<Instance> ParseInstanceJson(std::string_view text);

// RFC 3339 with fractional seconds (trailing zeros dropped) and the local zone offset.
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

// `a` (cleaned) is `b`, or `a` is kOldExeName in `b`'s folder: the running copy at `a`
// was moved aside when the executable at `b` replaced it.
bool SameZeltoFile(std::string_view a, std::string_view b);

// The four conditions of /instance/shutdown: POST, from a loopback IP address, without
// an Origin header (no browser page), and naming this program's executable in
// X-Zelto-Takeover.
bool ShutdownAllowed(std::string_view method, std::string_view remote_ip, bool has_origin,
                     std::string_view takeover_exe, std::string_view self_exe);

// Ends the process with status 0 after a short delay, from a thread of its own, so the
// reply that accepted the shutdown reaches the caller first.
void ExitSoon();

}  // namespace zelto::singleton
