/*
 * Starts the server executable as a child process for integration tests and gives the test ways to
 * reach it and inspect it. Start builds the child's environment, forks, sends standard error to a
 * file in the temporary root and execs the binary inside the working directory. WaitReady polls
 * /health until it answers 200. The HTTP helpers each open a fresh client on the chosen port.
 * WaitExit reaps the child and caches its status, and the destructor, Signal and running() all
 * read that cached status.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zelto::testing {

namespace {

// Tests the name against each entry as a prefix, so an exact name such as LOCALAPPDATA also
// matches any longer name that begins with it.
bool Unwanted(const std::string& name) {
  static const char* kPrefixes[] = {"ZELTO_", "OLLAMA_", "OPENROUTER_", "GEMINI_", "ANTHROPIC_",
                                    "OPENAI_", "HF_", "INFERENCE_BACKEND", "TOLVANE_",
                                    "LOCALAPPDATA"};
  for (const char* p : kPrefixes) {
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

// A missing or unreadable file gives an empty string, so Stderr() and LogFile() can be called
// before the server has written anything.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, and getsockname reads it back. The socket
// is closed before returning, so another process could take the port before the server binds it.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The stderr file sits in the temporary root rather than in work_dir_, so the server cannot see it
// in its own working directory.
ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
  work_dir_ = root_.path() / options_.work_subdir;
  std::filesystem::create_directories(work_dir_);
  stderr_path_ = root_.path() / "zelto.stderr";
  if (options_.binary.empty()) options_.binary = std::string(ZELTO_TEST_BIN_DIR) + "/zelto";
}

ServerProcess::~ServerProcess() {
  // Only a child that has not been reaped is killed. The blocking waitpid collects it so no zombie
  // is left.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void ServerProcess::WriteFile(const std::string& relative, const std::string& content) const {
  std::filesystem::path p = work_dir_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string ServerProcess::addr() const { return "127.0.0.1:" + std::to_string(port_); }
std::string ServerProcess::base_url() const { return "http://" + addr(); }

bool ServerProcess::Start() {
  port_ = FreeLoopbackPort();
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (!Unwanted(name)) env[name] = kv.substr(eq + 1);
  }
  std::filesystem::create_directories(root_.path() / "home");
  env["HOME"] = (root_.path() / "home").string();
  env["LOCALAPPDATA"] = (root_.path() / "localappdata").string();
  env["TOLVANE_TOOLS_REGISTRY"] = (root_.path() / "registry").string();
  env["ZELTO_LISTEN_ADDR"] = addr();
  env["ZELTO_NO_BROWSER"] = "1";
  env["ZELTO_CHECK_UPDATES"] = "0";
  env["ZELTO_PC_SCAN"] = "0";
  // Options are copied after the defaults, so a test can replace any default value.
  for (const auto& [k, v] : options_.env) env[k] = v;
  // No model named: start deferred, as the discovery defaults do when they find none.
  if (!options_.env.count("ZELTO_MODEL_PATH") && !options_.env.count("ZELTO_DEFER_MODEL_LOAD")) {
    env["ZELTO_DEFER_MODEL_LOAD"] = "1";
  }
  for (const auto& k : options_.unset) env.erase(k);
  if (options_.env.count("ZELTO_LISTEN_ADDR")) {
    // The test chose the address itself; keep the port for the helpers if it has one.
    const std::string& a = options_.env.at("ZELTO_LISTEN_ADDR");
    size_t colon = a.rfind(':');
    try {
      port_ = std::stoi(colon == std::string::npos ? a : a.substr(colon + 1));
    } catch (...) {
    }
  }

  // Every string and pointer array is built before fork, so the child only makes system calls on
  // memory that already exists.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = options_.binary;
  char* argv[] = {binary.data(), nullptr};
  std::string work = work_dir_.string();
  std::string err_path = stderr_path_.string();

  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // O_APPEND keeps the output of earlier Starts of the same object in one file.
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int devnull = ::open("/dev/null", O_RDWR);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
    }
    // The child inherits the test's blocked signals across fork and exec. Clearing the mask lets
    // signals sent through Signal() reach the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A failed chdir or execve ends the child with 127, which WaitExit then reports.
    if (::chdir(work.c_str()) != 0) ::_exit(127);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  // Clearing the old status lets the same object be started again after an earlier process exited.
  exit_status_.reset();
  if (!options_.wait_ready) return true;
  return WaitReady(options_.ready_timeout);
}

bool ServerProcess::WaitReady(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // A zero timeout makes WaitExit check once without sleeping, so a server that died early ends
    // the wait at once instead of polling until the deadline.
    if (WaitExit(std::chrono::milliseconds(0))) return false;
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(std::chrono::milliseconds(200));
    cli.set_read_timeout(std::chrono::seconds(2));
    auto res = cli.Get("/health");
    if (res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::unique_ptr<httplib::Client> ServerProcess::Client() const {
  auto cli = std::make_unique<httplib::Client>("127.0.0.1", port_);
  cli->set_connection_timeout(std::chrono::seconds(5));
  cli->set_read_timeout(std::chrono::seconds(120));
  cli->set_write_timeout(std::chrono::seconds(30));
  return cli;
}

httplib::Result ServerProcess::Get(const std::string& path, const httplib::Headers& headers) const {
  return Client()->Get(path, headers);
}

httplib::Result ServerProcess::Post(const std::string& path, const std::string& body,
                                    const std::string& content_type,
                                    const httplib::Headers& headers) const {
  return Client()->Post(path, headers, body, content_type);
}

httplib::Result ServerProcess::Send(const std::string& method, const std::string& path,
                                    const std::string& body, const httplib::Headers& headers) const {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  req.body = body;
  // The JSON default applies only when there is a body and the caller gave no Content-Type of its
  // own.
  if (!body.empty() && !req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
  return Client()->send(req);
}

httplib::Result ServerProcess::PostStream(const std::string& path, const std::string& body,
                                          std::function<bool(const char*, size_t)> on_data,
                                          const httplib::Headers& headers) const {
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.headers = headers;
  req.body = body;
  req.set_header("Content-Type", "application/json");
  // Adapts the callback to httplib's receiver and drops the offset and total-length arguments.
  req.content_receiver = [on_data](const char* data, size_t len, uint64_t, uint64_t) {
    return on_data(data, len);
  };
  return Client()->send(req);
}

std::string ServerProcess::Stderr() const { return ReadAll(stderr_path_); }
std::string ServerProcess::LogFile() const { return ReadAll(work_dir_ / "logs" / "zelto.log"); }

bool ServerProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The do-while checks at least once, even with a zero timeout. Each pass rereads the whole file.
  do {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void ServerProcess::Signal(int signo) const {
  // Does nothing after the child has been reaped, so a recycled pid is never signalled.
  if (pid_ > 0 && !exit_status_) ::kill(pid_, signo);
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A process killed by SIGKILL (9) reports 137, and a normal exit reports its own code.
      exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exit_status_;
    }
    // The deadline is checked after waitpid, so a zero timeout still polls exactly once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zelto::testing
