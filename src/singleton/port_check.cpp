/*
 * Decides what holds the listen port before start-up binds it, and acts on the answer.
 * HandlePortBeforeStart calls CheckPortBeforeListen, which tries a trial bind with PortFree and,
 * when that fails, probes /health to tell this program apart from any other. A copy of this
 * program is offered to ReplaceIfStale, which compares that copy's /instance data with this
 * executable's modification time, asks it to shut down and polls PortFree until the port is
 * released. Any other holder ends in a message naming the process found by pid.
 */
#include "singleton/port_check.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/host_port.h"
#include "net/http_client.h"
#include "platform/message.h"
#include "platform/process.h"
#include "singleton/browser.h"
#include "singleton/instance.h"
#include "singleton/listen_addr.h"

namespace zelto::singleton {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 2s;
constexpr auto kShutdownRequestTimeout = 5s;
constexpr auto kHealthPollInterval = 120ms;
constexpr auto kPortPollInterval = 150ms;
// Bounds the wait for the port after the other copy has accepted the shutdown request.
constexpr auto kPortReleaseLimit = 8s;

std::string TrimSlashes(std::string_view url) {
  std::string s(url);
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Closes the descriptor when it leaves scope. Copying is deleted so that two owners never close
// the same descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The executable's modification time, nanoseconds included, stands for this build's time. It is
// nullopt for an empty path or a failed stat.
std::optional<std::chrono::system_clock::time_point> ModificationTime(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

bool PortFree(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE and a null host, getaddrinfo returns wildcard addresses. An empty port is
  // passed as "0".
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (getaddrinfo(host, hp->port.empty() ? "0" : hp->port.c_str(), &hints, &found) != 0) {
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    Fd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) continue;
    int one = 1;
    // SO_REUSEADDR keeps sockets left in TIME_WAIT by earlier connections from making the port
    // look busy.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Both bind and listen must succeed. The Fd closes the socket on return, so the port is
    // released at once.
    if (bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd.get(), 1) == 0) return true;
    return false;  // the first address is the one the server would take
  }
  return false;
}

bool IsZeltoServing(std::string_view base_url) {
  auto reply = net::Get(TrimSlashes(base_url) + "/health", {}, kProbeTimeout);
  if (!reply || reply->status() != 200) return false;
  // Parsing runs with exceptions off; malformed JSON yields a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto ok = doc.find("ok");
  if (ok == doc.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  std::string id;
  // An absent or null id is accepted. A non-string id rejects the server, and "Zelto/" matches
  // after trimming and lowering.
  if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    id = TrimSlashes(it->get<std::string>());
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return id.empty() || id == "zelto";
}

bool WaitUntilZeltoHealth(std::string_view base_url, std::chrono::milliseconds limit,
                          const CancelToken& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is checked only before each probe, and a probe may take up to 2 seconds, so the
  // wait can run past `limit` by about that much.
  while (std::chrono::steady_clock::now() < deadline && !cancel.Cancelled()) {
    if (IsZeltoServing(base_url)) return true;
    std::this_thread::sleep_for(kHealthPollInterval);
  }
  return false;
}

std::string ProcessNameForPID(std::string_view pid) {
  std::string p = TrimSlashes(pid);
  if (p.empty()) return "unknown program";
  if (auto name = platform::ProcessName(p)) return *name;
  return "PID " + p;
}

std::optional<PortBusy> CheckPortBeforeListen(std::string_view address) {
  if (PortFree(address)) return std::nullopt;
  // When the holder is this program, the pid lookup is skipped and pid and name stay empty.
  if (IsZeltoServing(BrowserBaseURL(address))) return PortBusy{true, "", ""};
  PortBusy busy;
  try {
    // std::stoi throws on a non-numeric port such as a service name. The pid then stays empty and
    // the name becomes "unknown program".
    busy.pid = platform::PidListeningOnPort(std::stoi(PortFromAddr(address)));
  } catch (const std::exception&) {
    busy.pid.clear();
  }
  busy.process_name = ProcessNameForPID(busy.pid);
  return busy;
}

bool ReplaceIfStale(std::string_view page_url, std::string_view address) {
  const std::string base = TrimSlashes(page_url);
  auto reply = net::Get(base + "/instance", {}, kProbeTimeout);
  if (!reply || reply->status() != 200) return false;
  auto other = ParseInstanceJson(reply->body);
  if (!other) return false;
  const std::string self = SelfExe();
  auto built = ModificationTime(self);
  // Takeover needs a known modification time, the same file (or its moved-aside copy) and a build
  // modified strictly after the other copy started. A copy started at 10:00 with a binary rebuilt
  // at 10:05 is replaced; with a rebuild at 09:55 it is kept.
  if (!built || !SameZeltoFile(other->exe, self) || !(*built > other->started)) return false;

  net::HttpRequest stop;
  stop.method = "POST";
  stop.url = base + "/instance/shutdown";
  // The header carries this executable's path, which the receiving copy checks against its own.
  stop.headers = {{"X-Zelto-Takeover", self}};
  stop.timeout = kShutdownRequestTimeout;
  auto stopped = net::Do(stop);
  if (!stopped || stopped->status() != 200) return false;

  // Polls every 150 ms for up to 8 seconds, about 53 tries, while the other copy exits after its
  // short delay.
  const auto deadline = std::chrono::steady_clock::now() + kPortReleaseLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortFree(address)) return true;
    std::this_thread::sleep_for(kPortPollInterval);
  }
  return false;
}

std::string PortTakenMessage(std::string_view address, const PortBusy& busy) {
  std::string who = busy.process_name;
  // With no pid the text reads, for example, "Port 8990 is already in use by unknown program, not
  // Zelto."
  if (!busy.pid.empty()) who += " (PID " + busy.pid + ")";
  return "Port " + PortFromAddr(address) + " is already in use by " + who +
         ", not Zelto.\nClose that program or change ZELTO_LISTEN_ADDR in Settings, then start "
         "Zelto again.";
}

bool HandlePortBeforeStart(std::string_view address, const LogFn& log) {
  auto busy = CheckPortBeforeListen(address);
  if (!busy) return true;
  // The trailing slash suits the browser; ReplaceIfStale trims it off again before adding its
  // paths.
  const std::string page = BrowserBaseURL(address) + "/";
  if (busy->holding_zelto) {
    if (ReplaceIfStale(page, address)) {
      log("Replaced the older running copy of Zelto with this newer build.");
      return true;
    }
    log("Zelto is already running; opening its page.");
    // Start-up stops either way; the existing copy's page is opened only when ShouldOpenBrowser
    // allows it.
    if (ShouldOpenBrowser()) OpenBrowserAt(page, log);
    return false;
  }
  const std::string message = PortTakenMessage(address, *busy);
  log(message);
  platform::ShowMessageAndWait("Zelto", message);
  return false;
}

}  // namespace zelto::singleton
