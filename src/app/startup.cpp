#include "app/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/inference_start.h"
#include "app/signals.h"
#include "config/model_settings.h"
#include "auth/http.h"
#include "auth/store.h"
#include "ratelimit/http.h"
#include "ratelimit/limiter.h"
#include "singleton/browser.h"
#include "singleton/listen_addr.h"
#include "singleton/port_check.h"
#include "update/checker.h"
#include "net/http_server.h"
#include "server/background_load.h"
#include "server/router.h"
#include "server/routes.h"
#include "util/build_info.h"
#include "util/dotenv.h"
#include "util/env.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zelto::app {

namespace {

constexpr auto kDrainDeadline = std::chrono::seconds(10);

// The first of "a signal arrived" and "the server ended", whichever comes first.
class Outcome {
 public:
  void Signal(int signo) { Post(signo, Status::Ok()); }
  void ServerEnded(Status result) { Post(0, std::move(result)); }

  // Blocks until one outcome; returns the signal number (0 for a server end).
  int Wait(Status& server_result) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return posted_; });
    server_result = result_;
    return signo_;
  }

 private:
  void Post(int signo, Status result) {
    std::lock_guard lock(mu_);
    if (posted_) return;
    posted_ = true;
    signo_ = signo;
    result_ = std::move(result);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool posted_ = false;
  int signo_ = 0;
  Status result_;
};

std::string WorkingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

void LogMessage(const std::string& line) { LogLine(line); }

}  // namespace

bool SplitHostPort(const std::string& addr, std::string& host, int& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = addr.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(p);
  return port <= 65535;
}

void loadEnvFile() {
  std::string exe = SelfExe();
  std::string path = FindEnvFile(WorkingDir(), exe.empty() ? "" : DirName(exe));
  if (path.empty()) {
    LogStderrOnly(".env not found (searched up to filesystem root)");
    return;
  }
  if (Status st = LoadDotenv(path); !st.ok()) {
    LogStderrOnly("failed to load " + path + ": " + st.error().message());
  }
}

void setupLogFile() {
  if (::mkdir("logs", 0755) != 0 && errno != EEXIST) {
    Logf("zelto: cannot create logs/ dir: {}", std::strerror(errno));
    return;
  }
  if (Status st = OpenLogFile("logs/zelto.log"); !st.ok()) {
    Logf("zelto: cannot open logs/zelto.log: {}", st.error().message());
    return;
  }
  Logf("zelto: logging to logs/zelto.log");
}

int Main() {
  // Module initialisation.
  // The version record and the process start time are set when the program
  // initialises (update::VersionState::Global, singleton::Self).
  loadEnvFile();
  // Every thread started from here on inherits the blocked mask; only the watcher
  // receives termination signals.
  BlockTerminationSignals();

  // 1. Log file.
  setupLogFile();

  // 2. Settings file: Load, then Apply (fills only unset variables).
  //    Slot (settings module): on error log "zelto: settings: %v" and go on.

  // 3. Backend configuration.
  //    Slot (start-up defaults): EnsureBackendConfigFile; when it created one, log
  //    "zelto: created %s from backend_config.example.json — add backends / routing there".
  //    Slot (backend configuration): reload_backend_config(force).

  // 4. Users. A generated administrator password goes to the console only.
  auth::InitReport users = auth::Init("data");
  for (const auto& line : users.log_lines) LogLine(line);
  if (!users.generated_password.empty()) LogStderrOnly(users.generated_password);

  // 5. Listen address and port check.
  std::string addr = singleton::ListenAddr();
  if (!singleton::HandlePortBeforeStart(addr, LogMessage)) return 0;

  // 6. Persisted model choice: it overrides the environment's model and settings.
  const config::ModelSettings persisted = config::LoadModelSettings();
  const std::string persisted_model_path = persisted.ModelPath;
  if (!persisted_model_path.empty()) {
    env::Set("ZELTO_MODEL_PATH", persisted_model_path);
    Logf("zelto: persisted model override: {}", Quote(persisted_model_path));
  }
  if (persisted.CtxSize > 0) env::Set("ZELTO_CTX_SIZE", std::to_string(persisted.CtxSize));
  if (!persisted_model_path.empty()) env::Set("ZELTO_GPU_LAYERS", std::to_string(persisted.GpuLayers));

  // 7. Inference engine: checks the inference mode and creates the provider
  //    (possibly none); its fatal outcomes return 1.
  auto provider = startInferenceEngine();
  if (!provider) {
    Logf("{}", provider.error().message());
    return 1;
  }

  // 8. Role prompts. Slot (prompts store): OpenPrompts with data/prompts.json.

  // 9. Router.
  auto r = std::make_unique<server::router>();
  r->provider = *provider;
  r->defaultModel = !persisted_model_path.empty() ? persisted_model_path : env::GetTrimmed("ZELTO_MODEL_PATH");

  // 10. Rate limiter (burst 20, 10 per second, per client).
  server::RouteLayers layers = server::PassThroughLayers();
  ratelimit::Limiter limiter(10.0, 20);
  layers.rate_limit = ratelimit::Middleware(limiter);
  layers.gate = auth::Gate;

  // 11. Routes.
  net::ServeMux mux;
  server::RegisterRoutes(*r, mux, layers);

  // 12. Request log. Slot (request log): Init; SetDiskEnabled(false) when
  //     ZELTO_REQUEST_LOG is off ("0", "false", "no"); layers.request_log = its middleware.

  // 13. Who is signed in.
  mux.Handle("/auth/me", auth::HandleMe);

  // 14-16. HTTP server and bind.
  net::HttpServer server(server::RootHandler(mux, layers));
  std::string host;
  int port = 0;
  if (!SplitHostPort(addr, host, port)) {
    Logf("zelto: listen {}: invalid address", addr);
    return 1;
  }
  if (Status st = server.Bind(host, port); !st.ok()) {
    Logf("zelto: listen {}: {}", addr, st.error().message());
    return 1;
  }

  // 17. Serving task.
  Outcome outcome;
  update::UpdateChecker update_checker(update::VersionState::Global(), LogMessage);
  std::unique_ptr<singleton::BrowserOpener> browser;  // set by the serving task
  std::thread serving([&] {
    Logf("zelto v{} listening on {}", kVersion, addr);
    // Slot (peer registry): register_tool_registry — Register "zelto" with
    //   "http://" + addr + "/v1" and tool.json; on error log "zelto: registry: %v".
    update_checker.Start();
    // Slot (PC scan): firstRunPCScan unless ZELTO_PC_SCAN is "0" or
    //   ZELTO_PC_SCANNED_AT is set.
    browser = std::make_unique<singleton::BrowserOpener>(addr, LogMessage);
    // Background load of the default model (the persisted layers only with the
    // persisted model).
    server::startDefaultModelLoad(*r, persisted_model_path, persisted.CtxSize, persisted.GpuLayers);
    outcome.ServerEnded(server.Serve());
  });

  // 18-19. Wait for a signal or the server's end.
  TerminationWatcher watcher([&](int signo) { outcome.Signal(signo); });
  Status server_result;
  int signo = outcome.Wait(server_result);
  if (signo != 0) {
    Logf("zelto: received {}, draining…", SignalName(signo));
    bool drained = server.Shutdown(kDrainDeadline);
    serving.join();
    // Slot (peer registry): Unregister "zelto".
    Logf("zelto: shutdown complete");
    if (!drained) {
      // Requests still running past the deadline are abandoned with the process.
      CloseLogFile();
      std::_Exit(0);
    }
    return 0;
  }
  serving.join();
  if (!server_result.ok()) {
    Logf("zelto server error: {}", server_result.error().message());
    return 1;
  }
  return 0;
}

}  // namespace zelto::app
