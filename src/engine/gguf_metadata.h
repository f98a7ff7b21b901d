// Reads the transformer block count straight from a GGUF file's metadata, without the
// inference library, so the loader can plan GPU layers before it loads anything.
//
// The reader walks the header sequentially with small reads and never seeks. It is
// built for hostile input: strings are capped at 1 MiB, arrays are walked element by
// element (never allocated), and nesting of arrays is bounded, so a damaged or crafted
// file yields an error instead of a crash or a huge allocation.
//
// Thread-safety: all functions are reentrant; they share no state.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <variant>

#include "util/error.h"

namespace zelto::engine {

// GGUF metadata value type codes that the reader understands.
enum GGUFType : uint32_t {
  kGGUFUint32 = 4,
  kGGUFInt32 = 5,
  kGGUFFloat32 = 6,
  kGGUFBool = 7,
  kGGUFString = 8,
  kGGUFArray = 9,
  kGGUFUint64 = 10,
  kGGUFInt64 = 11,
};

// One metadata value. Arrays yield no value (std::monostate).
using GGUFValue =
    std::variant<std::monostate, uint32_t, int32_t, float, bool, std::string, uint64_t, int64_t>;

// The largest GGUF string accepted (key or value).
inline constexpr uint64_t kGGUFMaxString = 0x100000;

// Number of transformer blocks: the value of the last metadata key ending in
// ".block_count" (uint32 or uint64 other than 0, or int32 of at least 1). Errors: the
// open error, "not a GGUF file", "unsupported GGUF version N", read errors of the walk,
// "block_count not found in metadata".
Result<int> GGUFBlockCount(const std::string& path);

// A GGUF string: uint64 length then that many bytes. "gguf string too large" past 1 MiB.
Result<std::string> readGGUFString(std::istream& in);

// Reads one value of type `type` and returns it (scalars and strings) or monostate
// (arrays, whose elements are read and discarded). "unknown gguf value type N" for any
// other type code.
Result<GGUFValue> skipGGUFValue(std::istream& in, uint32_t type);

}  // namespace zelto::engine
