// The GGUF block-count reader against hand-built headers (including hostile ones) and
// against real GGUF files, cross-checked with the inference library's own GGUF parser.
#include "engine/gguf_metadata.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gguf.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zelto::engine {
namespace {

// Builds a GGUF header byte by byte (little-endian).
class GGUFBytes {
 public:
  GGUFBytes& u8(uint8_t v) { return raw(&v, 1); }
  GGUFBytes& u32(uint32_t v) { return le(v); }
  GGUFBytes& i32(int32_t v) { return le(static_cast<uint32_t>(v)); }
  GGUFBytes& u64(uint64_t v) { return le(v); }
  GGUFBytes& str(const std::string& s) {
    u64(s.size());
    bytes_ += s;
    return *this;
  }
  // magic, version, tensor count, entry count
  GGUFBytes& header(uint64_t entries, uint32_t version = 3) {
    return u32(0x46554747).u32(version).u64(0).u64(entries);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  template <class T>
  GGUFBytes& le(T v) {
    for (size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  GGUFBytes& raw(const void* p, size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes_;
};

class GGUFFile : public ::testing::Test {
 protected:
  Result<int> blockCount(const GGUFBytes& b) {
    auto path = dir_ / "m.gguf";
    std::ofstream(path, std::ios::binary) << b.bytes();
    return GGUFBlockCount(path.string());
  }
  testing::TempDir dir_;
};

std::string errorOf(const Result<int>& r) { return r.ok() ? "ok: " + std::to_string(*r) : r.error().message(); }

TEST_F(GGUFFile, HeaderChecks) {
  EXPECT_EQ(errorOf(blockCount(GGUFBytes().u32(0x46554746).u32(3).u64(0).u64(0))), "not a GGUF file");
  EXPECT_EQ(errorOf(blockCount(GGUFBytes().header(0, 1))), "unsupported GGUF version 1");
  EXPECT_EQ(errorOf(blockCount(GGUFBytes().header(0, 0))), "unsupported GGUF version 0");
  for (uint32_t v : {2u, 3u, 7u}) {
    auto r = blockCount(GGUFBytes().header(1, v).str("llama.block_count").u32(kGGUFUint32).u32(32));
    EXPECT_EQ(errorOf(r), "ok: 32") << "version " << v;
  }
  // Empty file and a file cut inside the header are read errors, not crashes.
  EXPECT_FALSE(blockCount(GGUFBytes()).ok());
  EXPECT_FALSE(blockCount(GGUFBytes().u32(0x46554747).u32(3).u32(0)).ok());
  auto missing = GGUFBlockCount((dir_ / "absent.gguf").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("absent.gguf"), std::string::npos);
}

TEST_F(GGUFFile, BlockCountValueRules) {
  struct Case {
    const char* name;
    GGUFBytes value;  // type code and value
    const char* want;
  };
  const Case cases[] = {
      {"uint32", GGUFBytes().u32(kGGUFUint32).u32(32), "ok: 32"},
      {"uint32 zero", GGUFBytes().u32(kGGUFUint32).u32(0), "block_count not found in metadata"},
      {"uint64", GGUFBytes().u32(kGGUFUint64).u64(48), "ok: 48"},
      {"uint64 zero", GGUFBytes().u32(kGGUFUint64).u64(0), "block_count not found in metadata"},
      {"int32", GGUFBytes().u32(kGGUFInt32).i32(28), "ok: 28"},
      {"int32 zero", GGUFBytes().u32(kGGUFInt32).i32(0), "block_count not found in metadata"},
      {"int32 negative", GGUFBytes().u32(kGGUFInt32).i32(-4), "block_count not found in metadata"},
      {"int64 not a count", GGUFBytes().u32(kGGUFInt64).u64(12), "block_count not found in metadata"},
      {"string not a count", GGUFBytes().u32(kGGUFString).str("32"), "block_count not found in metadata"},
      {"float not a count", GGUFBytes().u32(kGGUFFloat32).u32(0x42000000), "block_count not found in metadata"},
  };
  for (const Case& c : cases) {
    GGUFBytes b;
    b.header(1).str("qwen2.block_count");
    std::string bytes = b.bytes() + c.value.bytes();
    auto path = dir_ / "case.gguf";
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(errorOf(GGUFBlockCount(path.string())), c.want) << c.name;
  }
}

TEST_F(GGUFFile, KeyMatchingAndOrder) {
  // Exactly ".block_count" does not match; any architecture prefix does; later wins
  // and the walk continues past the match.
  auto r = blockCount(GGUFBytes()
                          .header(5)
                          .str(".block_count").u32(kGGUFUint32).u32(99)
                          .str("general.architecture").u32(kGGUFString).str("llama")
                          .str("llama.block_count").u32(kGGUFUint32).u32(16)
                          .str("x.block_count").u32(kGGUFUint32).u32(24)
                          .str("x.block_countx").u32(kGGUFUint32).u32(7));
  EXPECT_EQ(errorOf(r), "ok: 24");

  // A matching key followed by damage still fails: every entry is read.
  r = blockCount(GGUFBytes().header(2).str("llama.block_count").u32(kGGUFUint32).u32(16).str("k").u32(2).u8(0));
  EXPECT_EQ(errorOf(r), "unknown gguf value type 2");

  // A later zero does not erase an earlier count.
  r = blockCount(GGUFBytes()
                     .header(2)
                     .str("llama.block_count").u32(kGGUFUint32).u32(16)
                     .str("llama.block_count").u32(kGGUFInt32).i32(0));
  EXPECT_EQ(errorOf(r), "ok: 16");

  EXPECT_EQ(errorOf(blockCount(GGUFBytes().header(1).str("general.name").u32(kGGUFString).str("tiny"))),
            "block_count not found in metadata");
}

TEST_F(GGUFFile, EveryHandledTypeIsWalked) {
  auto r = blockCount(GGUFBytes()
                          .header(9)
                          .str("a").u32(kGGUFUint32).u32(1)
                          .str("b").u32(kGGUFInt32).i32(-1)
                          .str("c").u32(kGGUFFloat32).u32(0x3f800000)
                          .str("d").u32(kGGUFBool).u8(1)
                          .str("e").u32(kGGUFString).str("text")
                          .str("f").u32(kGGUFUint64).u64(1)
                          .str("g").u32(kGGUFInt64).u64(~0ull)
                          .str("tokens").u32(kGGUFArray).u32(kGGUFString).u64(3).str("a").str("bb").str("")
                          .str("m.block_count").u32(kGGUFUint32).u32(2));
  EXPECT_EQ(errorOf(r), "ok: 2");

  // Arrays of arrays are walked too.
  r = blockCount(GGUFBytes()
                     .header(2)
                     .str("nested").u32(kGGUFArray).u32(kGGUFArray).u64(2)
                     .u32(kGGUFUint32).u64(1).u32(5)
                     .u32(kGGUFInt64).u64(0)
                     .str("m.block_count").u32(kGGUFUint64).u64(6));
  EXPECT_EQ(errorOf(r), "ok: 6");
}

TEST_F(GGUFFile, UnknownTypes) {
  for (uint32_t t : {0u, 1u, 2u, 3u, 12u, 13u, 0xffffffffu}) {
    auto r = blockCount(GGUFBytes().header(2).str("k").u32(t).u64(0).str("m.block_count").u32(kGGUFUint32).u32(2));
    EXPECT_EQ(errorOf(r), "unknown gguf value type " + std::to_string(t));
    // The same code as an array's element type.
    r = blockCount(GGUFBytes().header(2).str("k").u32(kGGUFArray).u32(t).u64(1).u64(0)
                       .str("m.block_count").u32(kGGUFUint32).u32(2));
    EXPECT_EQ(errorOf(r), "unknown gguf value type " + std::to_string(t));
  }
}

TEST_F(GGUFFile, HostileLengthsAndCounts) {
  // A 2,000,000-byte key length is refused before anything is allocated or read.
  EXPECT_EQ(errorOf(blockCount(GGUFBytes().header(1).u64(2000000))), "gguf string too large");
  // The 1 MiB limit itself is allowed (then the file ends).
  EXPECT_EQ(errorOf(blockCount(GGUFBytes().header(1).u64(0x100000))), "unexpected end of file");
  EXPECT_EQ(errorOf(blockCount(GGUFBytes().header(1).str("k").u32(kGGUFString).u64(~0ull))),
            "gguf string too large");
  // An array claiming 2^63 elements or a huge entry count ends at the end of the file.
  EXPECT_EQ(errorOf(blockCount(GGUFBytes().header(1).str("k").u32(kGGUFArray).u32(kGGUFUint64).u64(1ull << 63).u64(1))),
            "unexpected end of file");
  EXPECT_EQ(errorOf(blockCount(GGUFBytes().header(~0ull).str("m.block_count").u32(kGGUFUint32).u32(2))),
            "unexpected end of file");
  // An array of strings with an oversized element.
  EXPECT_EQ(errorOf(blockCount(GGUFBytes().header(1).str("k").u32(kGGUFArray).u32(kGGUFString).u64(2).str("ok").u64(1ull << 40))),
            "gguf string too large");
  // A chain of nested array headers cannot exhaust the stack.
  GGUFBytes deep;
  deep.header(1).str("k").u32(kGGUFArray);
  for (int i = 0; i < 100000; ++i) deep.u32(kGGUFArray).u64(1);
  EXPECT_EQ(errorOf(blockCount(deep)), "gguf arrays nested too deeply");
}

TEST(GGUFString, ReadsExactlyItsLength) {
  std::istringstream in(GGUFBytes().str("hello").str("").bytes() + std::string("\x05\0\0\0\0\0\0\0ab", 10));
  EXPECT_EQ(*readGGUFString(in), "hello");
  EXPECT_EQ(*readGGUFString(in), "");
  auto shortRead = readGGUFString(in);
  ASSERT_FALSE(shortRead.ok());

  std::istringstream v(GGUFBytes().u8(1).str("x").u32(7).u32(kGGUFUint32).u64(0).bytes());
  EXPECT_EQ(std::get<bool>(*skipGGUFValue(v, kGGUFBool)), true);
  EXPECT_EQ(std::get<std::string>(*skipGGUFValue(v, kGGUFString)), "x");
  EXPECT_EQ(std::get<uint32_t>(*skipGGUFValue(v, kGGUFUint32)), 7u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*skipGGUFValue(v, kGGUFArray)));
}

// The library's own GGUF parser, opened at run time like the engine does, gives the
// reference block count of real files.
class LibraryGGUF {
 public:
  LibraryGGUF() {
    handle_ = dlopen((std::string(ZELTO_TEST_BIN_DIR) + "/libggml-base.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    init_ = reinterpret_cast<decltype(&gguf_init_from_file)>(dlsym(handle_, "gguf_init_from_file"));
    free_ = reinterpret_cast<decltype(&gguf_free)>(dlsym(handle_, "gguf_free"));
    nkv_ = reinterpret_cast<decltype(&gguf_get_n_kv)>(dlsym(handle_, "gguf_get_n_kv"));
    key_ = reinterpret_cast<decltype(&gguf_get_key)>(dlsym(handle_, "gguf_get_key"));
    type_ = reinterpret_cast<decltype(&gguf_get_kv_type)>(dlsym(handle_, "gguf_get_kv_type"));
    u32_ = reinterpret_cast<decltype(&gguf_get_val_u32)>(dlsym(handle_, "gguf_get_val_u32"));
  }
  ~LibraryGGUF() {
    if (handle_) dlclose(handle_);
  }
  bool ok() const { return init_ && free_ && nkv_ && key_ && type_ && u32_; }
  // The uint32 block count, or 0.
  int BlockCount(const std::string& path) const {
    gguf_context* ctx = init_(path.c_str(), {true, nullptr});
    if (!ctx) return -1;
    int n = 0;
    for (int64_t i = 0; i < nkv_(ctx); ++i) {
      std::string k = key_(ctx, i);
      if (k.size() > 12 && k.ends_with(".block_count") && type_(ctx, i) == GGUF_TYPE_UINT32) n = static_cast<int>(u32_(ctx, i));
    }
    free_(ctx);
    return n;
  }

 private:
  void* handle_ = nullptr;
  decltype(&gguf_init_from_file) init_ = nullptr;
  decltype(&gguf_free) free_ = nullptr;
  decltype(&gguf_get_n_kv) nkv_ = nullptr;
  decltype(&gguf_get_key) key_ = nullptr;
  decltype(&gguf_get_kv_type) type_ = nullptr;
  decltype(&gguf_get_val_u32) u32_ = nullptr;
};

TEST(GGUFRealFiles, AgreesWithTheLibraryOnVocabularyFiles) {
  LibraryGGUF lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZELTO_TEST_VOCAB_DIR)) {
    if (entry.path().extension() != ".gguf") continue;
    const std::string path = entry.path().string();
    const int want = lib.BlockCount(path);
    ASSERT_GE(want, 0) << path;
    auto got = GGUFBlockCount(path);
    // Metadata with 8/16-bit integers or float64 values stops our walk by design; the
    // engine then treats the block count as unknown.
    if (!got.ok() && got.error().message().starts_with("unknown gguf value type")) continue;
    if (want > 0) {
      EXPECT_EQ(errorOf(got), "ok: " + std::to_string(want)) << path;
    } else {
      EXPECT_FALSE(got.ok()) << path;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace zelto::engine
