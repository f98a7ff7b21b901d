/*
 * Maps the library's per-device model buffers from the last load onto scanned graphics cards. A
 * buffer name such as Vulkan1 gives a library device number, and the placement record gives that
 * device's name. normalizeGPUName and gpuNamesOverlap then pick the card whose name agrees, and
 * joinLoadFacts copies the buffer size and buffer name onto that card. GPUsWithLoadFacts ties the
 * card scan to the process-wide placement record.
 */
#include "engine/gpu_placement.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace zelto::engine {
namespace {

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

std::string normalizeGPUName(std::string_view name) {
  std::string_view s = trimSpace(name);
  // Drops a trailing parenthesised part: "NVIDIA GeForce RTX 4090 (driver 551)" keeps "NVIDIA
  // GeForce RTX 4090".
  if (size_t p = s.find(" ("); p != std::string_view::npos && p > 0) s = s.substr(0, p);
  // Longer prefixes are tried first and only the first match is removed, so "NVIDIA GeForce RTX
  // 4090" loses "NVIDIA GeForce " and becomes "RTX 4090", then "rtx 4090" after lowering.
  for (std::string_view prefix : {"NVIDIA GeForce ", "AMD Radeon ", "NVIDIA ", "AMD "}) {
    if (s.starts_with(prefix)) {
      s.remove_prefix(prefix.size());
      break;
    }
  }
  std::string out(trimSpace(s));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool gpuNamesOverlap(std::string_view a, std::string_view b) {
  a = trimSpace(a);
  b = trimSpace(b);
  if (a.empty() || b.empty()) return false;
  if (contains(a, b) || contains(b, a)) return true;
  const auto wa = words(a), wb = words(b);
  // The word comparison is case-sensitive; "rtx 4090 laptop" and "rtx 4090 ti" overlap on their
  // first two words.
  return wa.size() >= 2 && wb.size() >= 2 && wa[0] == wb[0] && wa[1] == wb[1];
}

int matchVulkanBufferToCard(std::string_view name, const std::vector<VulkanDevice>& devices,
                            const std::vector<gpumem::GPUCard>& cards) {
  const int n = vulkanBackendIndex(name);
  if (n < 0) return -1;
  auto dev = std::find_if(devices.begin(), devices.end(), [n](const VulkanDevice& d) { return d.Index == n; });
  if (dev == devices.end() || dev->Name.empty()) return -1;
  const std::string want = normalizeGPUName(dev->Name);
  int candidate = -1;
  // An exact or containing match returns at once. The first card that only overlaps is kept as the
  // fallback, so a later exact match still wins.
  for (size_t i = 0; i < cards.size(); ++i) {
    const std::string have = normalizeGPUName(cards[i].Name);
    if (want == have || contains(want, have) || contains(have, want)) return static_cast<int>(i);
    if (candidate < 0 && gpuNamesOverlap(want, have)) candidate = static_cast<int>(i);
  }
  return candidate;
}

std::vector<gpumem::GPUCard> joinLoadFacts(std::vector<gpumem::GPUCard> cards, const LoadPlacement& placement) {
  if (cards.empty()) return cards;
  if (placement.Buffers.empty() && placement.Summary.empty()) return cards;
  // Buffers that match no card are skipped; when two buffers map to one card, the later one
  // overwrites the earlier.
  for (const DeviceBuffer& b : placement.Buffers) {
    const int pos = matchVulkanBufferToCard(b.Backend, placement.Devices, cards);
    if (pos < 0) continue;
    cards[pos].ModelBufferMiB = b.ModelBufferMiB;
    cards[pos].ModelBufferDev = b.Backend;
  }
  // The summary describes the whole load, so only the first card carries it.
  if (!placement.Summary.empty()) cards[0].OffloadSummary = placement.Summary;
  return cards;
}

std::vector<gpumem::GPUCard> GPUsWithLoadFacts(bool withLoadFacts) {
  std::vector<gpumem::GPUCard> cards = gpumem::ScanGPUs();
  if (cards.empty() || !withLoadFacts) return cards;
  return joinLoadFacts(std::move(cards), LastLoadPlacement());
}

}  // namespace zelto::engine
