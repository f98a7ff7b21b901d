/*
 * Answers process and socket questions from /proc text. ListeningSocketInodes parses one
 * /proc/net/tcp table into the inodes of the listening sockets on a port. PidListeningOnPort runs
 * it over the IPv4 and IPv6 tables, then scans the descriptor links of the processes to find the
 * socket's owner. ProcessName and SelfExePath each read a single /proc entry. Read and parse
 * failures become an empty string, nullopt or a skipped line rather than an error.
 */
#include "platform/process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelto::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListenState = "0A";

// An unreadable file gives "", which callers treat like a file with no entries.
std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The process among /proc/<pid>/fd whose descriptor is "socket:[inode]".
std::string OwnerOfSocket(std::uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  // An error opening /proc or a process's fd folder ends that loop quietly, so processes we may
  // not inspect are skipped and the result can be "" even when the socket exists.
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (!AllDigits(pid)) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd->path(), link_ec);
      // Returns the first process found holding the socket; if several processes share it, the one
      // /proc lists first wins.
      if (!link_ec && target.native() == want) return pid;
    }
  }
  return "";
}

}  // namespace

std::vector<std::uint64_t> ListeningSocketInodes(std::string_view text, int port) {
  std::vector<std::uint64_t> inodes;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Lines with fewer than ten fields are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != kListenState) continue;
    // The local address ends in ":PORT" with the port in hex, so port 8080 appears as "1F90"; only
    // the text after the last colon is parsed, in base 16.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    try {
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      // stoull throws on a non-numeric inode, and the catch below treats that like any other
      // malformed line.
      inodes.push_back(std::stoull(inode));
    } catch (const std::exception&) {
      continue;  // a malformed line says nothing about the port
    }
  }
  return inodes;
}

std::string PidListeningOnPort(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (std::uint64_t inode : ListeningSocketInodes(ReadSmallFile(table), port)) {
      if (inode == 0) continue;  // not attributable (e.g. another namespace)
      std::string pid = OwnerOfSocket(inode);
      if (!pid.empty()) return pid;
    }
  }
  return "";
}

std::optional<std::string> ProcessName(std::string_view pid) {
  if (!AllDigits(pid)) return std::nullopt;
  std::string name = ReadSmallFile(fs::path("/proc") / std::string(pid) / "comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

std::string SelfExePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  // A running executable that was replaced on disk reads as "<path> (deleted)".
  std::string text = exe.lexically_normal().string();
  constexpr std::string_view kDeleted = " (deleted)";
  // The size check keeps a path that is exactly " (deleted)" from being cut down to an empty
  // string.
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) {
    text.resize(text.size() - kDeleted.size());
  }
  return text;
}

}  // namespace zelto::platform
