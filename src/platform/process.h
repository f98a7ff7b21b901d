// Narrow operating-system queries about processes and sockets (Linux: /proc).
//
// All functions are thread-safe and turn every failure into "unknown" (empty or
// nullopt); callers decide what to say about it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::platform {

// Inodes of the sockets in LISTEN state on `port`, read from the text of
// /proc/net/tcp or /proc/net/tcp6.
std::vector<std::uint64_t> ListeningSocketInodes(std::string_view proc_net_tcp, int port);

// Process identifier of the process listening on TCP `port` (IPv4 or IPv6), or empty
// when no socket is found or its owner is not visible to us.
std::string PidListeningOnPort(int port);

// Short name of a running process (its "comm"), or nullopt when unknown.
std::optional<std::string> ProcessName(std::string_view pid);

// Absolute path of this executable with symbolic links resolved; empty when unknown.
std::string SelfExePath();

}  // namespace zelto::platform
