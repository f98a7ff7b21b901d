/*
 * Finds the machine's GPUs by running nvidia-smi, parses its CSV rows into GPUCard values and
 * derives video-memory budgets. queryNvidiaSMI runs the tool through runCaptured and hands the
 * output to parseNvidiaSMICSV, and ScanGPUs puts that behind a process-wide GPUScanCache that
 * queries again at most about once a second. SplitVRAMBudgetBytes and VRAMSliderMaxMiB read either
 * a MiB override or the scanned card totals, and the ...For variants take those inputs explicitly.
 */
#include "gpumem/gpu_cards.h"

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include "util/env.h"

// Passed to posix_spawnp so the child inherits the current environment.
extern char** environ;

namespace zelto::gpumem {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// One CSV record on one line: "," separates fields, leading spaces of a field are
// dropped, a field may be quoted with "" standing for a quote. False when the line is
// not a valid record (a bare quote, text after a closing quote, an unclosed quote).
bool splitCSVRecord(std::string_view line, std::vector<std::string>& fields) {
  // Example: `0, "A ""B""",3` splits into 0, A "B" and 3; a trailing comma adds an empty last
  // field, and spaces before a comma stay in an unquoted field.
  fields.clear();
  size_t i = 0;
  for (;;) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return false;
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(line[i++]);
      }
      if (i < line.size() && line[i] != ',') return false;
    } else {
      while (i < line.size() && line[i] != ',') {
        if (line[i] == '"') return false;
        field.push_back(line[i++]);
      }
    }
    fields.push_back(std::move(field));
    if (i >= line.size()) return true;
    ++i;  // the comma
  }
}

template <class Int>
Int parseInt(std::string_view s) {
  // std::from_chars accepts no leading '+', so it is skipped here. Any failure, overflow or
  // trailing text such as "12 MiB" yields 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  Int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

double parseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads inf and nan, which the isfinite check turns into 0.
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(v) ? v : 0;
}

// Runs `argv` with stdout captured (at most `cap` bytes kept), stdin and stderr on
// /dev/null; kills it when `timeout` passes.
Result<std::string> runCaptured(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                size_t cap) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on stdout survives the
  // exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Error(fmt::format("exec: \"{}\": {}", args[0], std::strerror(rc)));
  }

  std::string out;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = r == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    // Past the cap, reading continues and the bytes are discarded, so the child is not blocked on
    // a full pipe.
    if (out.size() < cap) out.append(buf, std::min(static_cast<size_t>(n), cap - out.size()));
  }
  ::close(fds[0]);
  // Only a timed-out child is killed, but waitpid always runs so the child is reaped.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return Error("signal: killed");
  if (WIFSIGNALED(status)) return Error(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  return out;
}

template <class J>
void cardToJSON(J& j, const GPUCard& c) {
  j = J::object();
  j["index"] = c.Index;
  j["name"] = c.Name;
  j["total_mb"] = c.TotalMB;
  j["used_mb"] = c.UsedMB;
  j["free_mb"] = c.FreeMB;
  j["util_pct"] = c.UtilPct;
  j["temp_c"] = c.TempC;
  // The three model-buffer keys are written only when set, so rows from parseNvidiaSMICSV never
  // carry them.
  if (c.ModelBufferMiB != 0) j["model_buffer_mib"] = c.ModelBufferMiB;
  if (!c.ModelBufferDev.empty()) j["model_buffer_device"] = c.ModelBufferDev;
  if (!c.OffloadSummary.empty()) j["offload_summary"] = c.OffloadSummary;
}

}  // namespace

void to_json(nlohmann::json& j, const GPUCard& c) { cardToJSON(j, c); }
void to_json(nlohmann::ordered_json& j, const GPUCard& c) { cardToJSON(j, c); }

Result<std::vector<GPUCard>> parseNvidiaSMICSV(std::string_view output) {
  std::vector<GPUCard> rows;
  std::vector<std::string> f;
  std::string_view rest = trimSpace(output);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    // Example: "0, Card X, 1024, 8192, 5, 41.6" gives index 0, 1024 MiB used of 8192, 7168 free, 5
    // percent and 42 degrees; lines that fail splitting or have fewer than six fields are skipped.
    if (!splitCSVRecord(line, f) || f.size() < 6) continue;
    GPUCard c;
    c.Index = parseInt<int>(trimSpace(f[0]));
    c.Name = std::string(trimSpace(f[1]));
    c.UsedMB = parseInt<int64_t>(trimSpace(f[2]));
    c.TotalMB = parseInt<int64_t>(trimSpace(f[3]));
    c.UtilPct = parseInt<int>(trimSpace(f[4]));
    const double temp = parseFloat(trimSpace(f[5]));
    // Clamped at 0 when used exceeds total, for example when the total failed to parse and became
    // 0.
    c.FreeMB = std::max<int64_t>(0, c.TotalMB - c.UsedMB);
    c.TempC = static_cast<int>(temp + 0.5);
    rows.push_back(std::move(c));
  }
  if (rows.empty()) return Error("no gpu rows");
  return rows;
}

Result<std::vector<GPUCard>> queryNvidiaSMI(std::chrono::milliseconds timeout) {
  // The column order here is the field order parseNvidiaSMICSV reads, and at most 1 MiB of output
  // is kept.
  auto out = runCaptured({"nvidia-smi", "--query-gpu=index,name,memory.used,memory.total,utilization.gpu,temperature.gpu",
                          "--format=csv,noheader,nounits"},
                         timeout, 1 << 20);
  if (!out) return out.error();
  return parseNvidiaSMICSV(*out);
}

GPUScanCache::GPUScanCache(Query query, Clock now) : query_(std::move(query)), now_(std::move(now)) {}

std::vector<GPUCard> GPUScanCache::Scan() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // A result is reused until more than about one second has passed. A failed query is cached the
  // same way, so Scan returns an empty list until the next refresh. The query runs under mu_, so
  // concurrent callers wait and share its result.
  if (!queried_ || now - last_ > std::chrono::nanoseconds(999'999'999)) {
    auto r = query_();
    queried_ = true;
    last_ = now;
    failed_ = !r.ok();
    rows_ = r.ok() ? std::move(*r) : std::vector<GPUCard>{};
  }
  if (failed_) return {};
  return rows_;
}

std::vector<GPUCard> ScanGPUs() {
  static GPUScanCache cache([] { return queryNvidiaSMI(); });
  return cache.Scan();
}

// An override in MiB wins: "8192" gives 8589934592 bytes, and a zero, negative, unparsable or too
// large value gives kDefaultVRAMCeilingBytes. Without one, each card's total minus 512 MiB is
// summed: two 8192 MiB cards give 15360 MiB in bytes, never below 0.
int64_t vramCeilingBytesFor(std::string_view envValue, const std::vector<GPUCard>& cards) {
  const std::string_view v = trimSpace(envValue);
  if (!v.empty()) {
    int64_t mib = 0;
    std::string_view digits = v;
    if (digits.front() == '+') digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mib);
    // Values beyond what fits in bytes fall back like any other unusable value.
    if (ec == std::errc() && p == digits.data() + digits.size() && mib > 0 && mib <= (INT64_MAX >> 20)) {
      return mib << 20;
    }
    return kDefaultVRAMCeilingBytes;
  }
  if (cards.empty()) return kDefaultVRAMCeilingBytes;
  int64_t total = 0;
  for (const GPUCard& c : cards) total += c.TotalMB << 20;
  total -= static_cast<int64_t>(cards.size()) * (512LL << 20);
  return std::max<int64_t>(0, total);
}

// Unlike the ceiling, the slider maximum sums the card totals in MiB with no reserve.
int64_t vramSliderMaxMiBFor(const std::vector<GPUCard>& cards) {
  if (cards.empty()) return kDefaultVRAMCeilingMiB;
  int64_t sum = 0;
  for (const GPUCard& c : cards) sum += c.TotalMB;
  return sum;
}

int64_t SplitVRAMBudgetBytes() {
  const std::string ceiling = env::GetTrimmed("ZELTO_VRAM_CEILING_MB");
  const std::string_view value = ceiling;
  if (!value.empty()) return vramCeilingBytesFor(value, {});
  return vramCeilingBytesFor({}, ScanGPUs());
}

int64_t VRAMSliderMaxMiB() { return vramSliderMaxMiBFor(ScanGPUs()); }

}  // namespace zelto::gpumem
