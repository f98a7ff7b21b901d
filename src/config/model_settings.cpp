/*
 * Keeps the model settings document, the active model plus per-path tuning profiles, in one JSON
 * file and routes every read and write through ModelSettingsStore. Decoding matches member names
 * without regard to case, ignores unknown members and treats null as absent, through small Member
 * setters that readers hand to decodeMembers. Each public call takes the store's mutex and
 * re-reads the file. Writes run read, change, write under that same lock and are refused when the
 * file exists but cannot be read or decoded. The free functions at the end share one store for
 * data/model-settings.json.
 */
#include "config/model_settings.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/atomic_write.h"

namespace zelto::config {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Current UTC time at whole-second precision in RFC 3339 form with a Z suffix; used to stamp speed
// measurements.
std::string nowRFC3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Lower-cases keys so decodeMembers can compare them with the lower-case member names.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Builds the error a mistyped member returns, naming the JSON type found, the member and the type
// wanted.
Error typeError(const std::string& member, const char* want, const json& v) {
  return Error(fmt::format("json: cannot unmarshal {} into member \"{}\" of type {}", v.type_name(), member, want));
}

// One decodable member: its name and how to store a (non-null) value.
struct Member {
  // Lower-case JSON key this setter answers to.
  const char* name;
  // Stores a non-null value into its bound output, or reports why it cannot.
  std::function<Status(const json&)> set;
};

// Each key of the object is lower-cased and handed to the first member of that name; unknown keys
// are skipped. Keys that differ only in case, such as "CTX_SIZE" and "ctx_size", both reach the
// same member, and the later one in iteration order wins.
Status decodeMembers(const json& j, const std::vector<Member>& members) {
  if (j.is_null()) return Status::Ok();
  if (!j.is_object()) return Error(fmt::format("json: cannot unmarshal {} into an object", j.type_name()));
  for (const auto& [key, value] : j.items()) {
    const std::string k = lower(key);
    for (const Member& m : members) {
      if (k != m.name) continue;
      if (value.is_null()) break;  // null leaves the member as it is
      // The first failing setter ends decoding; members already stored keep their new values.
      if (Status st = m.set(value); !st) return st;
      break;
    }
  }
  return Status::Ok();
}

template <class Int>
Member intMember(const char* name, Int& out) {
  return {name, [name, &out](const json& v) -> Status {
            if (v.is_number_unsigned()) {
              auto u = v.get<uint64_t>();
              if (u <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
                out = static_cast<Int>(u);
                return Status::Ok();
              }
            } else if (v.is_number_integer()) {
              auto i = v.get<int64_t>();
              if (i >= static_cast<int64_t>(std::numeric_limits<Int>::min()) &&
                  i <= static_cast<int64_t>(std::numeric_limits<Int>::max())) {
                out = static_cast<Int>(i);
                return Status::Ok();
              }
            }
            return typeError(name, "integer", v);
          }};
}

// Decodes through intMember, so the same range rules apply, and sets the optional only once the
// value has passed; a null never gets here and leaves it unset.
Member optionalIntMember(const char* name, std::optional<int32_t>& out) {
  return {name, [name, &out](const json& v) -> Status {
            int32_t x = 0;
            if (Status st = intMember(name, x).set(v); !st) return st;
            out = x;
            return Status::Ok();
          }};
}

Member stringMember(const char* name, std::string& out) {
  return {name, [name, &out](const json& v) -> Status {
            if (!v.is_string()) return typeError(name, "string", v);
            out = v.get<std::string>();
            return Status::Ok();
          }};
}

// Any JSON number, integers included, is accepted and converted to double.
Member floatMember(const char* name, double& out) {
  return {name, [name, &out](const json& v) -> Status {
            if (!v.is_number()) return typeError(name, "number", v);
            out = v.get<double>();
            return Status::Ok();
          }};
}

// An object from model path to profile; the first profile that fails to decode fails the whole
// map.
Result<ProfileMap> profilesFromJSON(const json& j) {
  ProfileMap out;
  if (j.is_null()) return out;
  if (!j.is_object()) return typeError("profiles", "object", j);
  for (const auto& [path, value] : j.items()) {
    auto p = ModelProfileFromJSON(value);
    if (!p) return p.error();
    out[path] = *p;
  }
  return out;
}

// Decodes the document layout. The flat layout is tried by the caller.
struct DecodedDoc {
  ModelSettings active;
  ProfileMap profiles;
};
// Reads the {"active": ..., "profiles": ...} layout. A flat settings object also passes here with
// neither member found, so both come back empty.
Result<DecodedDoc> docFromJSON(const json& j) {
  DecodedDoc d;
  Status st = decodeMembers(j, {
      {"active", [&](const json& v) -> Status {
         auto s = ModelSettingsFromJSON(v);
         if (!s) return s.error();
         d.active = *s;
         return Status::Ok();
       }},
      {"profiles", [&](const json& v) -> Status {
         auto p = profilesFromJSON(v);
         if (!p) return p.error();
         d.profiles = std::move(*p);
         return Status::Ok();
       }},
  });
  if (!st) return st.error();
  return d;
}

// True for an empty string as well, so an empty file is not reported as damaged.
bool allSpace(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

// model_path is always written; the other members only when non-zero or non-empty, so a zero read
// back cannot be told from an absent member.
ojson ToJSON(const ModelSettings& s) {
  ojson j = ojson::object();
  j["model_path"] = s.ModelPath;
  if (s.CtxSize != 0) j["ctx_size"] = s.CtxSize;
  if (s.GpuLayers != 0) j["gpu_layers"] = s.GpuLayers;
  if (!s.UpdatedAt.empty()) j["updated_at"] = s.UpdatedAt;
  return j;
}

ojson ToJSON(const ModelProfile& p) {
  ojson j = ojson::object();
  if (p.GpuLayers != 0) j["gpu_layers"] = p.GpuLayers;
  if (p.CtxSize != 0) j["ctx_size"] = p.CtxSize;
  if (p.BlockCount != 0) j["block_count"] = p.BlockCount;
  if (p.SpeedTPS != 0) j["speed_tps"] = p.SpeedTPS;
  if (!p.SpeedMeasuredAt.empty()) j["speed_measured_at"] = p.SpeedMeasuredAt;
  if (!p.SpeedGPU.empty()) j["speed_gpu"] = p.SpeedGPU;
  if (p.NUbatch != 0) j["n_ubatch"] = p.NUbatch;
  // The optional members are written whenever set, 0 included, so a stored 0 survives a round
  // trip, unlike the plain integers above.
  if (p.KVTypeK) j["kv_type_k"] = *p.KVTypeK;
  if (p.KVTypeV) j["kv_type_v"] = *p.KVTypeV;
  if (p.FlashAttn) j["flash_attn"] = *p.FlashAttn;
  if (!p.AutotuneNote.empty()) j["autotune_note"] = p.AutotuneNote;
  return j;
}

Result<ModelSettings> ModelSettingsFromJSON(const json& j) {
  ModelSettings s;
  Status st = decodeMembers(j, {
      stringMember("model_path", s.ModelPath),
      intMember("ctx_size", s.CtxSize),
      intMember("gpu_layers", s.GpuLayers),
      stringMember("updated_at", s.UpdatedAt),
  });
  if (!st) return st.error();
  return s;
}

Result<ModelProfile> ModelProfileFromJSON(const json& j) {
  ModelProfile p;
  Status st = decodeMembers(j, {
      intMember("gpu_layers", p.GpuLayers),
      intMember("ctx_size", p.CtxSize),
      intMember("block_count", p.BlockCount),
      floatMember("speed_tps", p.SpeedTPS),
      stringMember("speed_measured_at", p.SpeedMeasuredAt),
      stringMember("speed_gpu", p.SpeedGPU),
      intMember("n_ubatch", p.NUbatch),
      optionalIntMember("kv_type_k", p.KVTypeK),
      optionalIntMember("kv_type_v", p.KVTypeV),
      optionalIntMember("flash_attn", p.FlashAttn),
      stringMember("autotune_note", p.AutotuneNote),
  });
  if (!st) return st.error();
  return p;
}

ModelSettingsStore::ModelSettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

// Caller must hold mu_. A missing file gives an empty document and no damage. damaged is set only
// when the file exists but cannot be used, and the document then stays empty.
ModelSettingsStore::ReadResult ModelSettingsStore::readDocLocked() {
  ReadResult r;
  std::error_code ec;
  const auto status = std::filesystem::status(file_, ec);
  // A failed status check also counts as a missing file.
  if (ec || !std::filesystem::exists(status)) return r;  // missing: empty
  // A file that is there but cannot be read reads as empty too, yet a save must not
  // replace what it could not see.
  auto unreadable = [&](const std::string& why) {
    r.damaged = Error(fmt::format("model settings {}: {}", file_.string(), why));
    return r;
  };
  if (std::filesystem::is_directory(status)) return unreadable("is a directory");
  std::ifstream in(file_, std::ios::binary);
  if (!in) return unreadable(std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return unreadable("read failed");
  const std::string bytes = buf.str();

  // Parses without exceptions; bad JSON yields a discarded value instead.
  json parsed = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // The flat layout, a bare settings object, counts only when it names a model path.
  auto flat = [&]() -> std::optional<ModelSettings> {
    if (parsed.is_discarded()) return std::nullopt;
    auto s = ModelSettingsFromJSON(parsed);
    if (!s || s->ModelPath.empty()) return std::nullopt;
    return *s;
  };

  Result<DecodedDoc> doc = parsed.is_discarded() ? Result<DecodedDoc>(Error("invalid JSON in " + file_.string()))
                                                 : docFromJSON(parsed);
  if (doc) {
    r.doc.active = doc->active;
    r.doc.profiles = std::move(doc->profiles);
    // Example: {"model_path":"m.gguf","ctx_size":4096} decodes as a document with nothing in it,
    // so the flat reading supplies the active settings.
    if (r.doc.active.ModelPath.empty()) {
      if (auto s = flat()) r.doc.active = *s;
    }
    return r;
  }
  // The document layout failed to decode, for instance a profiles member that is not an object,
  // yet the same JSON may still read as a flat object.
  if (auto s = flat()) {
    r.doc.active = *s;
    return r;
  }
  // Empty or white-space-only files read as empty; anything else that neither layout accepts marks
  // the file damaged, carrying the document error.
  if (!allSpace(bytes)) r.damaged = Error::Wrap("model settings " + file_.string(), doc.error());
  return r;
}

// Caller must hold mu_. The parent directory is created as needed and given mode 0755 only when
// this call created it; a failed permission change is ignored.
Status ModelSettingsStore::writeDocLocked(const Doc& doc) {
  std::error_code ec;
  const std::filesystem::path dir = file_.parent_path();
  if (!dir.empty()) {
    const bool created = std::filesystem::create_directories(dir, ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
    if (created) std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);  // best effort
  }
  ojson j = ojson::object();
  j["active"] = ToJSON(doc.active);
  // active is always written; profiles is left out entirely when there are none.
  if (!doc.profiles.empty()) {
    ojson profiles = ojson::object();
    for (const auto& [path, p] : doc.profiles) profiles[path] = ToJSON(p);
    j["profiles"] = std::move(profiles);
  }
  // Two-space indent; invalid UTF-8 in strings is replaced instead of making dump throw.
  const std::string bytes = j.dump(2, ' ', false, ojson::error_handler_t::replace);
  return WriteFileAtomic(file_, bytes, 0644);
}

// Read, change and write happen under one lock, so concurrent calls on this store cannot lose each
// other's updates. A damaged file is never overwritten, and a failing change skips the write.
Status ModelSettingsStore::withDoc(const std::function<Status(Doc&)>& change) {
  std::lock_guard lock(mu_);
  ReadResult r = readDocLocked();
  if (r.damaged) return *r.damaged;
  if (Status st = change(r.doc); !st) return st;
  return writeDocLocked(r.doc);
}

// Damage is not reported here: an unreadable or undecodable file yields default settings.
ModelSettings ModelSettingsStore::LoadModelSettings() {
  std::lock_guard lock(mu_);
  return readDocLocked().doc.active;
}

Status ModelSettingsStore::SaveModelSettings(const ModelSettings& settings) {
  return withDoc([&](Doc& d) {
    d.active = settings;
    return Status::Ok();
  });
}

// Reads the file on each call, with nothing cached between calls; a damaged file gives nullopt.
std::optional<ModelProfile> ModelSettingsStore::ProfileForPath(const std::string& path) {
  std::lock_guard lock(mu_);
  ReadResult r = readDocLocked();
  auto it = r.doc.profiles.find(path);
  if (it == r.doc.profiles.end()) return std::nullopt;
  return it->second;
}

Status ModelSettingsStore::SaveProfileForPath(const std::string& path, const ModelProfile& profile) {
  return withDoc([&](Doc& d) {
    // Replaces any existing profile for the path as a whole.
    d.profiles[path] = profile;
    return Status::Ok();
  });
}

ProfileMap ModelSettingsStore::ListProfiles() {
  std::lock_guard lock(mu_);
  return readDocLocked().doc.profiles;
}

Status ModelSettingsStore::TouchProfileSpeed(const std::string& path, double tps, const std::string& gpu) {
  return withDoc([&](Doc& d) {
    // Creates the profile if the path has none, with only the speed fields set; the other fields
    // of an existing profile are kept.
    ModelProfile& p = d.profiles[path];
    p.SpeedTPS = tps;
    p.SpeedMeasuredAt = nowRFC3339();
    p.SpeedGPU = gpu;
    return Status::Ok();
  });
}

// Relative, so it resolves against the process's working directory.
std::filesystem::path modelSettingsPath() { return std::filesystem::path("data") / "model-settings.json"; }

namespace {
// One store per process, built on first use. The mutex lives in the store, so only calls through
// this instance serialise with each other.
ModelSettingsStore& processStore() {
  static ModelSettingsStore store(modelSettingsPath());
  return store;
}
}  // namespace

// These forward to the shared store and inherit its locking and damage rules.
ModelSettings LoadModelSettings() { return processStore().LoadModelSettings(); }
Status SaveModelSettings(const ModelSettings& s) { return processStore().SaveModelSettings(s); }
std::optional<ModelProfile> ProfileForPath(const std::string& path) { return processStore().ProfileForPath(path); }
Status SaveProfileForPath(const std::string& path, const ModelProfile& p) {
  return processStore().SaveProfileForPath(path, p);
}
ProfileMap ListProfiles() { return processStore().ListProfiles(); }
Status TouchProfileSpeed(const std::string& path, double tps, const std::string& gpu) {
  return processStore().TouchProfileSpeed(path, tps, gpu);
}

}  // namespace zelto::config
