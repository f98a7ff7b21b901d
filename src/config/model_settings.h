// The model settings store: data/model-settings.json remembers the active model choice
// (which file to load at start, with its context size and GPU layers) and one tuning
// profile per model file.
//
// The file is the only store. Every operation reads it again, so a hand edit takes
// effect at the next operation, and every change is a read-modify-write of the whole
// file under one lock. Files in the older flat layout (the active choice's members at
// the top level) are read and are rewritten in the document layout by the next save.
// A file that exists but decodes in neither layout is never overwritten: saves fail
// with the decoding error until it is repaired or removed. Rewrites are atomic.
//
// Thread-safety: a ModelSettingsStore serialises all its operations on one mutex. The
// free functions work on the process-wide store of "data/model-settings.json" under the
// working directory. Nothing guards against another process writing the same file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zelto::config {

// The active model choice.
struct ModelSettings {
  std::string ModelPath;  // display form of the model file; always written
  uint32_t CtxSize = 0;   // requested context size; 0 = none
  int GpuLayers = 0;      // requested GPU layers, -1 automatic
  std::string UpdatedAt;  // RFC 3339, UTC

  bool operator==(const ModelSettings&) const = default;
};

// How one model file was last loaded and how fast it ran, plus hand-set tuning keys.
struct ModelProfile {
  int GpuLayers = 0;
  uint32_t CtxSize = 0;
  int BlockCount = 0;
  double SpeedTPS = 0;
  std::string SpeedMeasuredAt;
  std::string SpeedGPU;
  uint32_t NUbatch = 0;
  // Hand-set only; absent differs from 0.
  std::optional<int32_t> KVTypeK;
  std::optional<int32_t> KVTypeV;
  std::optional<int32_t> FlashAttn;
  std::string AutotuneNote;

  bool operator==(const ModelProfile&) const = default;
};

// Profiles keyed by model file path exactly as callers pass it (compared byte for byte).
using ProfileMap = std::map<std::string, ModelProfile>;

// JSON forms as stored in the file (zero members left out as the file layout asks).
nlohmann::ordered_json ToJSON(const ModelSettings& s);
nlohmann::ordered_json ToJSON(const ModelProfile& p);
// Strict decoding: member names match without regard to case, unknown members are
// ignored, a member of the wrong type is an error.
Result<ModelSettings> ModelSettingsFromJSON(const nlohmann::json& j);
Result<ModelProfile> ModelProfileFromJSON(const nlohmann::json& j);

class ModelSettingsStore {
 public:
  explicit ModelSettingsStore(std::filesystem::path file);
  ModelSettingsStore(const ModelSettingsStore&) = delete;
  ModelSettingsStore& operator=(const ModelSettingsStore&) = delete;

  const std::filesystem::path& path() const { return file_; }

  // The active choice; empty when there is none or the file cannot be read.
  ModelSettings LoadModelSettings();
  // Replaces the active choice; profiles stay.
  Status SaveModelSettings(const ModelSettings& settings);
  // The profile stored under exactly `path`, if any.
  std::optional<ModelProfile> ProfileForPath(const std::string& path);
  // Stores `profile` under `path`, replacing any previous one whole.
  Status SaveProfileForPath(const std::string& path, const ModelProfile& profile);
  ProfileMap ListProfiles();
  // Sets the three speed keys of path's profile (now as the measurement time); the
  // other keys stay.
  Status TouchProfileSpeed(const std::string& path, double tps, const std::string& gpu);

 private:
  struct Doc {
    ModelSettings active;
    ProfileMap profiles;
  };
  // The document and, when the file holds something that decodes in neither layout,
  // the decoding error (the document is then empty).
  struct ReadResult {
    Doc doc;
    std::optional<Error> damaged;
  };

  ReadResult readDocLocked();
  Status writeDocLocked(const Doc& doc);
  Status withDoc(const std::function<Status(Doc&)>& change);

  std::mutex mu_;
  const std::filesystem::path file_;
};

// "data/model-settings.json" under the working directory.
std::filesystem::path modelSettingsPath();

// The process-wide store's operations.
ModelSettings LoadModelSettings();
Status SaveModelSettings(const ModelSettings& settings);
std::optional<ModelProfile> ProfileForPath(const std::string& path);
Status SaveProfileForPath(const std::string& path, const ModelProfile& profile);
ProfileMap ListProfiles();
Status TouchProfileSpeed(const std::string& path, double tps, const std::string& gpu);

}  // namespace zelto::config
