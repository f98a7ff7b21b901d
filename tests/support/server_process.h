// Runs the real zelto executable for integration tests: a free loopback port, a
// fresh temporary working directory, a controlled environment, standard error
// captured to a file, and helpers to talk to it.
//
//   zelto::testing::ServerProcess zelto;
//   zelto.WriteFile("models/m.gguf", bytes);
//   zelto.SetEnv("ZELTO_MODEL_PATH", (zelto.work_dir() / "models/m.gguf").string());
//   ASSERT_TRUE(zelto.Start()) << zelto.Stderr();
//   auto res = zelto.Get("/health");
//
// The environment starts from the test's own, minus every variable the server
// reads (ZELTO_*, cloud keys, Ollama, ...), plus: ZELTO_LISTEN_ADDR, ZELTO_NO_BROWSER=1,
// ZELTO_CHECK_UPDATES=0, ZELTO_PC_SCAN=0, HOME, LOCALAPPDATA and
// TOLVANE_TOOLS_REGISTRY inside the temporary folder, then the test's own `env`.
// A test that sets neither ZELTO_MODEL_PATH nor ZELTO_DEFER_MODEL_LOAD also gets
// ZELTO_DEFER_MODEL_LOAD=1 (as start-up's discovery defaults give when no model is
// found); UnsetEnv("ZELTO_DEFER_MODEL_LOAD") drops it.
// The process is killed (SIGKILL) on destruction if still running.
//
// Not thread-safe: use one object from one test thread (HTTP helpers may be called
// from several threads; each makes its own client).
#pragma once

#include <sys/types.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zelto::testing {

struct ServerOptions {
  // Extra or replaced variables.
  std::map<std::string, std::string> env;
  // Variables to remove from the child's environment after the defaults.
  std::vector<std::string> unset;
  // Working directory relative to the temporary root ("work" by default). Files
  // placed above it (in root()) are outside the working directory.
  std::string work_subdir = "work";
  // Executable; default ZELTO_TEST_BIN_DIR/zelto.
  std::string binary;
  // How long Start waits for GET /health to answer 200.
  std::chrono::milliseconds ready_timeout{30000};
  // Wait for /health in Start (false: only spawn; use WaitReady or WaitExit).
  bool wait_ready = true;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Prepares files before Start: the temporary root and the working directory.
  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  // Writes `content` to a file relative to the working directory (folders created).
  void WriteFile(const std::string& relative, const std::string& content) const;
  // Environment changes for the next Start (same as ServerOptions::env / unset).
  void SetEnv(const std::string& name, const std::string& value) { options_.env[name] = value; }
  void UnsetEnv(const std::string& name) { options_.unset.push_back(name); }

  // Spawns the server; with wait_ready, waits until /health answers. False when it
  // exited or did not become ready (see Stderr()).
  bool Start();
  bool WaitReady(std::chrono::milliseconds timeout);

  int port() const { return port_; }
  std::string addr() const;      // "127.0.0.1:PORT"
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  pid_t pid() const { return pid_; }

  // A client for this server with generous timeouts.
  std::unique_ptr<httplib::Client> Client() const;
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) const;
  httplib::Result Post(const std::string& path, const std::string& body,
                       const std::string& content_type = "application/json",
                       const httplib::Headers& headers = {}) const;
  httplib::Result Send(const std::string& method, const std::string& path,
                       const std::string& body = "", const httplib::Headers& headers = {}) const;
  // POSTs and hands each received piece of the body to `on_data` as it arrives
  // (return false to hang up). The result holds status and headers; the body is
  // only what on_data saw.
  httplib::Result PostStream(const std::string& path, const std::string& body,
                             std::function<bool(const char*, size_t)> on_data,
                             const httplib::Headers& headers = {}) const;

  // Everything the server wrote to standard error so far / the log file.
  std::string Stderr() const;
  std::string LogFile() const;
  // Waits until standard error contains `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

  void Signal(int signo) const;
  // The exit status (128 + signal when killed by one), or nullopt on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool running() const { return pid_ > 0 && !exit_status_; }

 private:
  ServerOptions options_;
  TempDir root_;
  std::filesystem::path work_dir_;
  std::filesystem::path stderr_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace zelto::testing
