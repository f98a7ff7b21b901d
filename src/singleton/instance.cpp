/*
 * Describes this running copy and decides whether a stop request may be obeyed. Self gathers the
 * pid, executable path and kProcessStart into an Instance. InstanceJson writes that Instance with
 * an RFC 3339 start time, and ParseInstanceJson reads it back through ParseRfc3339.
 * ShutdownAllowed requires POST, a loopback address, no Origin header, and SameZeltoFile on the
 * cleaned paths; ExitSoon then ends the process from a detached thread.
 */
#include "singleton/instance.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/host_port.h"
#include "platform/process.h"

namespace zelto::singleton {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::chrono::milliseconds kExitDelay{200};

// Recorded when the program initialises, before start-up runs.
const system_clock::time_point kProcessStart = system_clock::now();

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  // lexically_normal resolves "." and ".." parts without touching the disk; trailing slashes are
  // then dropped, except for a lone "/".
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

std::string SelfExe() { return platform::SelfExePath(); }

Instance Self() { return Instance{static_cast<long>(getpid()), SelfExe(), kProcessStart}; }

std::string FormatRfc3339Nano(system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&tt, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  // Trailing zeros are trimmed: 120000000 ns gives ".12", and a whole second gives no fraction.
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff is seconds east of UTC: 19800 gives "+05:30" and -18000 gives "-05:00".
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long abs = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600,
                (abs % 3600) / 60);
  return out + zone;
}

std::optional<system_clock::time_point> ParseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The fixed date and time take 19 characters and a zone needs at least one more, hence the
  // minimum of 20.
  if (s.size() < 20 || !digits(0, 4, &year) || s[4] != '-' || !digits(5, 2, &month) ||
      s[7] != '-' || !digits(8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(11, 2, &hour) || s[13] != ':' || !digits(14, 2, &minute) || s[16] != ':' ||
      !digits(17, 2, &second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so precision stops at nanoseconds.
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Example: ".5" leaves n at 1 and nanos at 5, which is scaled to 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, &om)) {
      return std::nullopt;
    }
    // Example: "+02:00" gives 7200 seconds, which is subtracted below to turn local time into UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  // ok() rejects days past the end of the month, such as February 30.
  if (!ymd.ok()) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) - std::chrono::seconds(offset);
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(t.time_since_epoch() +
                                                         std::chrono::nanoseconds(nanos)));
}

std::string InstanceJson(const Instance& instance) {
  nlohmann::ordered_json j;
  j["pid"] = instance.pid;
  j["exe"] = instance.exe;
  j["started"] = FormatRfc3339Nano(instance.started);
  // The replace error handler substitutes invalid UTF-8 in exe instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Instance> ParseInstanceJson(std::string_view text) {
  // Parsing without exceptions turns invalid text into a discarded value, which is rejected below.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Instance out;
  for (const auto& [key, value] : doc.items()) {
    std::string k = key;
    // Keys are matched in any case. Null values and unknown keys are skipped, so those fields keep
    // the value they had when out was constructed.
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.is_null()) continue;
    if (k == "pid") {
      if (!value.is_number_integer()) return std::nullopt;
      out.pid = value.get<long>();
    } else if (k == "exe") {
      if (!value.is_string()) return std::nullopt;
      out.exe = value.get<std::string>();
    } else if (k == "started") {
      if (!value.is_string()) return std::nullopt;
      auto t = ParseRfc3339(value.get<std::string>());
      if (!t) return std::nullopt;
      out.started = *t;
    }
  }
  return out;
}

bool SameZeltoFile(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;  // an unknown path matches nothing
  const std::string ca = Clean(a);
  // Only a is cleaned before this comparison; b is cleaned only for the directory test below.
  if (ca == b) return true;
  const fs::path pa(ca), pb(Clean(b));
  // Otherwise b matches when it is in the same directory as a and a's file name is kOldExeName.
  return pa.parent_path() == pb.parent_path() && pa.filename() == kOldExeName;
}

bool ShutdownAllowed(std::string_view method, std::string_view remote_ip, bool has_origin,
                     std::string_view takeover_exe, std::string_view self_exe) {
  if (method != "POST") return false;
  if (!net::IsLoopbackIP(remote_ip)) return false;
  if (has_origin) return false;
  if (takeover_exe.empty()) return false;
  return SameZeltoFile(self_exe, Clean(takeover_exe));
}

void ExitSoon() {
  std::thread([] {
    std::this_thread::sleep_for(kExitDelay);
    std::fflush(nullptr);
    // _exit skips destructors and atexit handlers, so buffered output is flushed by hand first.
    _exit(0);
  }).detach();
}

}  // namespace zelto::singleton
