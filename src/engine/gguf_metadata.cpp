/*
 * Scans a GGUF file's header and key-value metadata to find the model's block count, without
 * reading tensor data. GGUFBlockCount checks the magic number and version, then reads each key and
 * passes its value through readValue. Strings are kept only at the top level, and array elements
 * are read and dropped. A key ending in ".block_count" with a positive integer gives the result,
 * and a later one overrides an earlier one. A short read, an oversized string, an unknown type or
 * too-deep nesting ends the scan with an error.
 */
#include "engine/gguf_metadata.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace zelto::engine {
namespace {

constexpr uint32_t kGGUFMagic = 0x46554747;  // "GGUF" in file order
// Real files nest arrays at most once; the bound keeps a crafted chain of nested array
// headers from exhausting the stack.
constexpr int kMaxArrayDepth = 8;

const char kShortRead[] = "unexpected end of file";

// Assembles a little-endian integer byte by byte in the unsigned type, so the result does not
// depend on the host's byte order. For example, the bytes 02 01 read as uint16 give 0x0102.
template <class T>
Result<T> readLE(std::istream& in) {
  unsigned char b[sizeof(T)];
  if (!in.read(reinterpret_cast<char*>(b), sizeof(T))) return Error(kShortRead);
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(b[i]) << (8 * i);
  return static_cast<T>(v);
}

// Caps the 64-bit length at kGGUFMaxString before anything is allocated or skipped.
Result<uint64_t> readStringLength(std::istream& in) {
  auto n = readLE<uint64_t>(in);
  if (!n) return n.error();
  if (*n > kGGUFMaxString) return Error("gguf string too large");
  return *n;
}

Error unknownType(uint32_t type) { return Error(fmt::format("unknown gguf value type {}", type)); }

// Reads one value; `keep` says whether the caller wants it (array elements are discarded,
// so a tokenizer's vocabulary costs no allocation).
Result<GGUFValue> readValue(std::istream& in, uint32_t type, bool keep, int depth) {
  // Scalars are always read and returned; only the string case honours keep.
  switch (type) {
    case kGGUFUint32: { auto v = readLE<uint32_t>(in); if (!v) return v.error(); return GGUFValue(*v); }
    case kGGUFInt32: { auto v = readLE<int32_t>(in); if (!v) return v.error(); return GGUFValue(*v); }
    case kGGUFFloat32: {
      auto v = readLE<uint32_t>(in);
      if (!v) return v.error();
      float f;
      std::memcpy(&f, &*v, sizeof f);
      return GGUFValue(f);
    }
    case kGGUFBool: { auto v = readLE<uint8_t>(in); if (!v) return v.error(); return GGUFValue(*v != 0); }
    case kGGUFUint64: { auto v = readLE<uint64_t>(in); if (!v) return v.error(); return GGUFValue(*v); }
    case kGGUFInt64: { auto v = readLE<int64_t>(in); if (!v) return v.error(); return GGUFValue(*v); }
    case kGGUFString: {
      if (keep) {
        auto s = readGGUFString(in);
        if (!s) return s.error();
        return GGUFValue(std::move(*s));
      }
      auto n = readStringLength(in);
      if (!n) return n.error();
      // Skips without allocating. gcount shows whether the file really had that many bytes left.
      in.ignore(static_cast<std::streamsize>(*n));
      if (static_cast<uint64_t>(in.gcount()) != *n) return Error(kShortRead);
      return GGUFValue();
    }
    case kGGUFArray: {
      if (depth >= kMaxArrayDepth) return Error("gguf arrays nested too deeply");
      auto elemType = readLE<uint32_t>(in);
      if (!elemType) return elemType.error();
      // Element types outside the range kGGUFUint32 to kGGUFInt64 are rejected before the count is
      // read.
      if (*elemType < kGGUFUint32 || *elemType > kGGUFInt64) return unknownType(*elemType);
      auto count = readLE<uint64_t>(in);
      if (!count) return count.error();
      // Each element is read and dropped, so a large count costs time but no memory. A count
      // larger than the file ends in a short-read error.
      for (uint64_t i = 0; i < *count; ++i) {
        auto v = readValue(in, *elemType, false, depth + 1);
        if (!v) return v.error();
      }
      // An array comes back as the empty value, so it can never supply a block count.
      return GGUFValue();
    }
    default:
      return unknownType(type);
  }
}

// The block count a matching value carries, or 0 when it carries none.
int blockCountOf(const GGUFValue& v) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int>::max());
  // Unsigned values count only from 1 to INT_MAX. Zero or anything larger gives 0, which the
  // caller treats as no count.
  if (auto* u = std::get_if<uint32_t>(&v)) return *u != 0 && *u <= kMax ? static_cast<int>(*u) : 0;
  if (auto* u = std::get_if<uint64_t>(&v)) return *u != 0 && *u <= kMax ? static_cast<int>(*u) : 0;
  // A signed 32-bit value must be at least 1. int64, float, bool and string values always give 0.
  if (auto* i = std::get_if<int32_t>(&v)) return *i >= 1 ? *i : 0;
  return 0;
}

// The key must have something before the suffix: "llama.block_count" matches, while ".block_count"
// alone does not.
bool isBlockCountKey(const std::string& key) {
  static constexpr std::string_view kSuffix = ".block_count";
  return key.size() > kSuffix.size() && key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

Result<std::string> readGGUFString(std::istream& in) {
  auto n = readStringLength(in);
  if (!n) return n.error();
  std::string s(*n, '\0');
  // A zero-length string is returned empty without reading from the stream.
  if (*n > 0 && !in.read(s.data(), static_cast<std::streamsize>(*n))) return Error(kShortRead);
  return s;
}

// Reads a top-level value with keep set, so strings come back whole while arrays are skipped.
// Array depth starts at 0.
Result<GGUFValue> skipGGUFValue(std::istream& in, uint32_t type) { return readValue(in, type, true, 0); }

Result<int> GGUFBlockCount(const std::string& path) {
  // A 64 KiB stream buffer speeds up the many small reads. It is installed before open so that it
  // takes effect, and it is declared before the stream, so it outlives it.
  std::vector<char> buffer(64 * 1024);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  in.open(path, std::ios::binary);
  if (!in) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));

  auto magic = readLE<uint32_t>(in);
  if (!magic) return magic.error();
  if (*magic != kGGUFMagic) return Error("not a GGUF file");
  auto version = readLE<uint32_t>(in);
  if (!version) return version.error();
  // Only version 2 and later are read, with the 64-bit counts read below.
  if (*version < 2) return Error(fmt::format("unsupported GGUF version {}", *version));
  // The tensor count is read only to move past it.
  auto tensors = readLE<uint64_t>(in);
  if (!tensors) return tensors.error();
  auto entries = readLE<uint64_t>(in);
  if (!entries) return entries.error();

  int result = 0;
  // Entries carry no length prefix, so each value must be decoded by type to reach the next key. A
  // bad entry anywhere fails the whole call, even after a block count was found.
  for (uint64_t i = 0; i < *entries; ++i) {
    auto key = readGGUFString(in);
    if (!key) return key.error();
    auto type = readLE<uint32_t>(in);
    if (!type) return type.error();
    auto value = skipGGUFValue(in, *type);
    if (!value) return value.error();
    if (isBlockCountKey(*key)) {
      // A later matching key overrides an earlier one. A matching key whose value gives 0 leaves
      // the earlier result in place.
      if (int n = blockCountOf(*value); n != 0) result = n;
    }
  }
  // Also reached when every matching key carried zero, a non-integer or an out-of-range value.
  if (result == 0) return Error("block_count not found in metadata");
  return result;
}

}  // namespace zelto::engine
