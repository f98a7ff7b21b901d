// The placement of the last model load, read from the inference library's own log: how
// many layers went to the graphics card, how large the model buffer is on each backend,
// and which Vulkan devices the library numbered. The library reports these facts only
// in its log, so the loader parses the lines it appended during a load.
//
// A PlacementLog is one placement record under a reader/writer lock: parsing may run on
// a loading worker while the engine status and live snapshot read a copy. Parsing a new
// set of lines clears everything but the device list, which accumulates for the life of
// the record (device lines are written when the library starts its backends, possibly
// long before a load). The free functions work on the process-wide record.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelto::engine {

// One device as the library numbers it.
struct VulkanDevice {
  int Index = 0;
  std::string Name;
  bool operator==(const VulkanDevice&) const = default;
};

// Model weights placed on one backend buffer (for example Vulkan0 or CPU_Mapped).
struct DeviceBuffer {
  std::string Backend;
  double ModelBufferMiB = 0;
  bool operator==(const DeviceBuffer&) const = default;
};

// A copy of the placement record.
struct LoadPlacement {
  int OffloadedLayers = 0;
  int TotalLayers = 0;
  std::string Summary;  // placement sentence for people
  std::vector<DeviceBuffer> Buffers;
  std::vector<VulkanDevice> Devices;
};

void to_json(nlohmann::json& j, const VulkanDevice& d);
void to_json(nlohmann::json& j, const DeviceBuffer& b);

class PlacementLog {
 public:
  PlacementLog() = default;
  PlacementLog(const PlacementLog&) = delete;
  PlacementLog& operator=(const PlacementLog&) = delete;

  // Folds one log line into the record; several facts may come from one line.
  void parseLoadLogLine(std::string_view line);
  // clearLoadBuffers, then each line in order.
  void parseLoadLogLines(const std::vector<std::string>& lines);
  // Layer counts, summary and buffers become empty; the devices stay.
  void clearLoadBuffers();
  // Parses the last `maxLines` lines of a file (400 when below 1). A missing file
  // changes nothing.
  void ParseLoadLogTail(const std::string& path, int maxLines);
  // Parses a file from byte `offset` to its end (what a load appended).
  void ParseLoadLogFile(const std::string& path, int64_t offset);
  // ParseLoadLogTail(path, 800) when path is not blank.
  void RefreshVulkanDevicesFromLog(const std::string& path);
  LoadPlacement LastLoadPlacement() const;

 private:
  mutable std::shared_mutex mu_;
  LoadPlacement rec_;
};

// The process-wide placement record and its operations.
PlacementLog& ProcessPlacementLog();
void parseLoadLogLine(std::string_view line);
void parseLoadLogLines(const std::vector<std::string>& lines);
void clearLoadBuffers();
void ParseLoadLogTail(const std::string& path, int maxLines);
void ParseLoadLogFile(const std::string& path, int64_t offset);
void RefreshVulkanDevicesFromLog(const std::string& path);
LoadPlacement LastLoadPlacement();

// Size of a file in bytes; 0 when it cannot be examined.
int64_t logFileSize(const std::string& path);

// The device number in a backend buffer name ("Vulkan0" gives 0), or -1.
int vulkanBackendIndex(std::string_view name);

}  // namespace zelto::engine
