/*
 * Pulls GPU placement facts out of the inference library's load log: layer counts, the placement
 * sentence, per-device model buffer sizes and Vulkan device names. readLines streams a file line
 * by line into a sink, and the ParseLoadLog functions choose which lines to use. parseLoadLogLine
 * matches each line against the compiled patterns and updates the record under a writer lock. The
 * free functions forward to one function-local static PlacementLog, and LastLoadPlacement returns
 * a copy of its record.
 */
#include "engine/load_log.h"

#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include <re2/re2.h>

namespace zelto::engine {
namespace {

// The library's line shapes, compiled once.
struct Patterns {
  // Case-insensitive; the first "vulkan" followed by digits anywhere in the name gives the number.
  RE2 backendIndex{R"((?i)vulkan(\d+))"};
  RE2 offloadCount{R"(offloaded\s+(\d+)/(\d+)\s+layers to GPU)"};
  RE2 repeatingLayers{R"(offloading\s+(\d+)\s+repeating layers to GPU)"};
  // Matches a line such as "load_tensors: Vulkan0 model buffer size = 4096.00 MiB", capturing
  // "Vulkan0" and "4096.00".
  RE2 modelBuffer{R"(^\S+:\s+(\S+)\s+model buffer size\s*=\s*([\d.]+)\s+MiB)"};
  // The name is taken lazily up to the first "(", so "ggml_vulkan: 0 = NVIDIA GeForce RTX 4090
  // (NVIDIA)" yields index 0 and "NVIDIA GeForce RTX 4090". A line with no "(" does not match.
  RE2 vulkanDevice{R"((?i)^ggml_vulkan:\s*(\d+)\s*=\s*(.+?)\s*\()"};
};
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// A line longer than this ends the reading of a file.
constexpr size_t kMaxLineBytes = 64 * 1024;

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

int parseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Any text that is not wholly an in-range integer, such as "12a" or an overflowing number, gives
  // 0.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

double parseFloat(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Reads a file's lines ("\n" ends a line, a "\r" before it is dropped, a final line
// without "\n" counts) and hands each to `sink`. Stops at a line longer than 64 KiB,
// keeping what came before. Returns false when the file cannot be opened or positioned.
template <class Sink>
bool readLines(const std::string& path, int64_t offset, Sink&& sink) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  // An offset of 0 or less reads from the start.
  if (offset > 0 && fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;

  std::string line;
  char buf[16 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // A line is built across buffer reads, so one split between two 16 KiB chunks still arrives
      // whole. Once it passes 64 KiB, the partial line and the rest of the file are dropped and
      // the call still reports success.
      if (line.size() + part.size() > kMaxLineBytes) return true;
      line.append(part);
      // With no newline in the rest of this chunk, the partial line waits for the next read.
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      sink(std::move(line));
      line.clear();
    }
  }
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    sink(std::move(line));
  }
  return true;
}

}  // namespace

void to_json(nlohmann::json& j, const VulkanDevice& d) { j = {{"index", d.Index}, {"name", d.Name}}; }
void to_json(nlohmann::json& j, const DeviceBuffer& b) {
  j = {{"backend", b.Backend}, {"model_buffer_mib", b.ModelBufferMiB}};
}

void PlacementLog::parseLoadLogLine(std::string_view raw) {
  const std::string_view line = trimSpace(raw);
  if (line.empty()) return;
  const Patterns& p = patterns();
  const re2::StringPiece in(line.data(), line.size());

  re2::StringPiece a, b;
  // A line is checked against every pattern, not only the first one that matches.
  if (RE2::PartialMatch(in, p.offloadCount, &a, &b)) {
    // Example: "offloaded 33/33 layers to GPU" sets both counts to 33 and the summary to "33/33
    // layers offloaded to GPU", replacing any earlier summary.
    std::string summary = std::string(a) + "/" + std::string(b) + " layers offloaded to GPU";
    std::unique_lock lock(mu_);
    rec_.OffloadedLayers = parseInt(a);
    rec_.TotalLayers = parseInt(b);
    rec_.Summary = std::move(summary);
  }
  if (RE2::PartialMatch(in, p.repeatingLayers, &a)) {
    std::string summary = "offloading " + std::string(a) + " repeating layers to GPU";
    std::unique_lock lock(mu_);
    // The repeating-layers sentence is only a fallback: it fills an empty summary and never
    // replaces the offloaded-count sentence.
    if (rec_.Summary.empty()) rec_.Summary = std::move(summary);
  }
  if (RE2::PartialMatch(in, p.modelBuffer, &a, &b)) {
    // A size that does not parse wholly as a decimal, such as "1.2.3", is stored as 0 MiB.
    DeviceBuffer buf{std::string(a), parseFloat(b)};
    std::unique_lock lock(mu_);
    rec_.Buffers.push_back(std::move(buf));
  }
  if (RE2::PartialMatch(in, p.vulkanDevice, &a, &b)) {
    const int index = parseInt(a);
    std::string name(trimSpace(std::string_view(b.data(), b.size())));
    std::unique_lock lock(mu_);
    bool found = false;
    // Devices are keyed by index, so a repeated index renames the existing entry instead of adding
    // one.
    for (VulkanDevice& d : rec_.Devices) {
      if (d.Index == index) {
        d.Name = name;
        found = true;
        break;
      }
    }
    if (!found) rec_.Devices.push_back({index, std::move(name)});
  }
}

// Devices are left in place, so names found in an earlier log survive the clearing that starts
// each parse.
void PlacementLog::clearLoadBuffers() {
  std::unique_lock lock(mu_);
  rec_.OffloadedLayers = 0;
  rec_.TotalLayers = 0;
  rec_.Summary.clear();
  rec_.Buffers.clear();
}

void PlacementLog::parseLoadLogLines(const std::vector<std::string>& lines) {
  clearLoadBuffers();
  for (const std::string& line : lines) parseLoadLogLine(line);
}

void PlacementLog::ParseLoadLogTail(const std::string& path, int maxLines) {
  // maxLines below 1 means 400. The whole file is still read, and the deque keeps only the newest
  // lines.
  const size_t keep = maxLines < 1 ? 400 : static_cast<size_t>(maxLines);
  std::deque<std::string> tail;
  bool opened = readLines(path, 0, [&](std::string line) {
    tail.push_back(std::move(line));
    if (tail.size() > keep) tail.pop_front();
  });
  // A file that cannot be opened leaves the previous record untouched.
  if (!opened) return;
  parseLoadLogLines(std::vector<std::string>(std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end())));
}

void PlacementLog::ParseLoadLogFile(const std::string& path, int64_t offset) {
  std::vector<std::string> lines;
  if (!readLines(path, offset, [&](std::string line) { lines.push_back(std::move(line)); })) return;
  parseLoadLogLines(lines);
}

void PlacementLog::RefreshVulkanDevicesFromLog(const std::string& path) {
  if (trimSpace(path).empty()) return;
  // Goes through the tail parse, so it also replaces the layer counts, summary and buffers, not
  // only the device names.
  ParseLoadLogTail(path, 800);
}

LoadPlacement PlacementLog::LastLoadPlacement() const {
  std::shared_lock lock(mu_);
  return rec_;
}

PlacementLog& ProcessPlacementLog() {
  static PlacementLog log;
  return log;
}
void parseLoadLogLine(std::string_view line) { ProcessPlacementLog().parseLoadLogLine(line); }
void parseLoadLogLines(const std::vector<std::string>& lines) { ProcessPlacementLog().parseLoadLogLines(lines); }
void clearLoadBuffers() { ProcessPlacementLog().clearLoadBuffers(); }
void ParseLoadLogTail(const std::string& path, int maxLines) { ProcessPlacementLog().ParseLoadLogTail(path, maxLines); }
void ParseLoadLogFile(const std::string& path, int64_t offset) { ProcessPlacementLog().ParseLoadLogFile(path, offset); }
void RefreshVulkanDevicesFromLog(const std::string& path) { ProcessPlacementLog().RefreshVulkanDevicesFromLog(path); }
LoadPlacement LastLoadPlacement() { return ProcessPlacementLog().LastLoadPlacement(); }

int64_t logFileSize(const std::string& path) {
  struct stat st{};
  // A file that cannot be stat'ed reports size 0.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

int vulkanBackendIndex(std::string_view name) {
  const std::string_view t = trimSpace(name);
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), patterns().backendIndex, &digits)) return -1;
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Digits that overflow int give -1, as do names with no vulkan number, such as "CPU".
  return ec == std::errc() && p == digits.data() + digits.size() ? v : -1;
}

}  // namespace zelto::engine
