/*
 * Covers the platform helpers. It reads listening-socket inodes for a port from /proc/net/tcp
 * text, and maps a live listening port to this process's pid and executable name. It also checks
 * that a detached program launch passes arguments literally and names a missing program in its
 * error. Last, it reads the first browser from the BROWSER variable. The socket and process tests
 * use real kernel state, so they rely on /proc.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/launch.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace zelto::platform {
namespace {

using namespace std::chrono_literals;

// Lines as the kernel writes them: two listeners on 8990 (one IPv4, one IPv6 table
// style), an established connection from 8990, and a listener on another port.
constexpr const char* kProcNetTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:231E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 40123 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:231E 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 40999 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1777 1 0000000000000000 100 0 0 10 0\n"
    "   3: 00000000000000000000000001000000:231E 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 40124 1 0000000000000000 100 0 0 10 0\n"
    "   4: garbage line\n";

TEST(ProcNetTcp, ListenersOfAPort) {
  // 8990 is 0x231E. Only rows in state 0A match, so the established row 01 is excluded. The
  // IPv6-width address row matches just as the IPv4 row does, and the garbage line is skipped.
  EXPECT_EQ(ListeningSocketInodes(kProcNetTcp, 8990), (std::vector<std::uint64_t>{40123, 40124}));
  EXPECT_EQ(ListeningSocketInodes(kProcNetTcp, 22), (std::vector<std::uint64_t>{1777}));
  // 0xC350 is 50000, but it appears only as a remote port, so it yields no listener.
  EXPECT_TRUE(ListeningSocketInodes(kProcNetTcp, 50000).empty());  // only a remote port
  EXPECT_TRUE(ListeningSocketInodes("", 8990).empty());
}

TEST(Process, FindsTheListenerAndNamesIt) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The zeroed address leaves port 0, so the kernel picks a free loopback port, read back by
  // getsockname.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin6_port);
  EXPECT_EQ(PidListeningOnPort(port), std::to_string(getpid()));
  close(fd);
  // Once the socket is closed, no process listens on the port and the result is an empty string.
  EXPECT_EQ(PidListeningOnPort(port), "");

  // The process name is that of this test binary; a pid that does not exist, a path-like value and
  // an empty string all give no name.
  EXPECT_EQ(ProcessName(std::to_string(getpid())), "unit_platform");
  EXPECT_FALSE(ProcessName("999999999"));
  EXPECT_FALSE(ProcessName("../self"));
  EXPECT_FALSE(ProcessName(""));
  EXPECT_EQ(std::filesystem::path(SelfExePath()).filename(), "unit_platform");
}

TEST(Launch, StartsWithoutAShellAndReportsMissingPrograms) {
  zelto::testing::TempDir dir;
  // An argument full of shell syntax arrives as one literal argument.
  const std::string marker = (dir / "made; echo $(id) > x").string();
  ASSERT_TRUE(LaunchDetached("touch", {marker}).ok());
  // The program runs detached, so the test polls for up to 100 × 20 ms for the file to appear.
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));

  Status missing = LaunchDetached("zelto-no-such-program", {"x"});
  ASSERT_FALSE(missing.ok());
  // Launching a program that does not exist fails, and the error message includes its name.
  EXPECT_NE(missing.error().message().find("zelto-no-such-program"), std::string::npos);
}

TEST(Launch, BrowserVariable) {
  const char* old = std::getenv("BROWSER");
  const std::string saved = old ? old : "";
  setenv("BROWSER", " firefox:chromium", 1);
  // Only the first ':'-separated entry is used, with the leading space trimmed.
  EXPECT_EQ(BrowserFromEnvironment(), "firefox");
  unsetenv("BROWSER");
  EXPECT_EQ(BrowserFromEnvironment(), "");
  if (old) setenv("BROWSER", saved.c_str(), 1);
}

}  // namespace
}  // namespace zelto::platform
