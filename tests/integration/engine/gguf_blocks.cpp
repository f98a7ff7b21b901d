/*
 * Copies a GGUF model into one with more blocks by cloning block 0. It parses the header and
 * key-value section, remembering where the uint32 value of a key ending in ".block_count" sits and
 * the general.alignment value, then reads the tensor infos. The output keeps the key-value bytes
 * with only that count patched and keeps every original tensor info, then appends one renamed info
 * per block-0 tensor for each extra block. The data section is the original data, padded to the
 * alignment, followed by copies of block 0's bytes at the offsets those new infos name.
 */
#include "gguf_blocks.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "engine/gguf_metadata.h"

namespace zelto::engine::testing {

namespace {

// One tensor-info entry; offset is relative to the start of the data section.
struct TensorInfo {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type = 0;
  uint64_t offset = 0;
};

template <class T>
bool Read(std::istream& in, T* v) {
  // Reads raw bytes in host order, the same order Write emits them in.
  return static_cast<bool>(in.read(reinterpret_cast<char*>(v), sizeof(T)));
}

template <class T>
void Write(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof(T));
}

void WriteString(std::string* out, const std::string& s) {
  Write<uint64_t>(out, s.size());
  out->append(s);
}

}  // namespace

bool WriteWithBlocks(const std::string& src, const std::string& dst, int blocks) {
  std::ifstream in(src, std::ios::binary);
  // The whole file is kept for copying later; clear resets the end-of-file state so the stream can
  // be rewound and parsed.
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.clear();
  in.seekg(0);
  uint32_t magic, version;
  uint64_t nTensors, nKV;
  if (!Read(in, &magic) || !Read(in, &version) || !Read(in, &nTensors) || !Read(in, &nKV)) {
    return false;
  }
  const std::streamoff kvStart = in.tellg();
  std::streamoff blockCountValue = -1;
  uint32_t alignment = 32;
  for (uint64_t i = 0; i < nKV; ++i) {
    auto key = readGGUFString(in);
    uint32_t type;
    if (!key || !Read(in, &type)) return false;
    const std::streamoff valueAt = in.tellg();
    auto value = skipGGUFValue(in, type);
    if (!value) return false;
    // The size check requires at least one character before the 12-character ".block_count"
    // suffix; the value's position is kept so that exactly those 4 bytes can be patched.
    if (key->size() > 12 && key->ends_with(".block_count") && type == kGGUFUint32) {
      blockCountValue = valueAt;
    }
    if (*key == "general.alignment" && type == kGGUFUint32) {
      alignment = std::get<uint32_t>(*value);
    }
  }
  const std::streamoff kvEnd = in.tellg();
  if (blockCountValue < 0) return false;

  std::vector<TensorInfo> infos(nTensors);
  for (auto& t : infos) {
    auto name = readGGUFString(in);
    uint32_t nDims;
    if (!name || !Read(in, &nDims) || nDims > 4) return false;
    t.name = *name;
    t.dims.resize(nDims);
    for (auto& d : t.dims) {
      if (!Read(in, &d)) return false;
    }
    if (!Read(in, &t.type) || !Read(in, &t.offset)) return false;
  }
  const uint64_t infoEnd = static_cast<uint64_t>(in.tellg());
  // Rounds up to the alignment; for example, an info end of 1000 with alignment 32 gives a data
  // start of 1024.
  const uint64_t dataStart = (infoEnd + alignment - 1) / alignment * alignment;
  const uint64_t dataSize = file.size() - dataStart;

  // Block 0's tensors, each with the padded size of its slot in the data section.
  std::vector<std::pair<TensorInfo, uint64_t>> block0;
  for (size_t i = 0; i < infos.size(); ++i) {
    if (infos[i].name.rfind("blk.0.", 0) != 0) continue;
    // A tensor's slot runs to the next listed tensor's offset, or to the end of data for the last
    // one, which relies on offsets rising in listing order.
    uint64_t end = i + 1 < infos.size() ? infos[i + 1].offset : dataSize;
    block0.push_back({infos[i], end - infos[i].offset});
  }

  std::string out;
  Write<uint32_t>(&out, magic);
  Write<uint32_t>(&out, version);
  // Each extra block adds one info per block-0 tensor.
  Write<uint64_t>(&out, nTensors + block0.size() * (blocks - 1));
  Write<uint64_t>(&out, nKV);
  std::string kv(file.begin() + kvStart, file.begin() + kvEnd);
  uint32_t newCount = static_cast<uint32_t>(blocks);
  // Overwrites the block count inside the copied key-value bytes, at its offset from the section
  // start.
  std::memcpy(kv.data() + (blockCountValue - kvStart), &newCount, sizeof newCount);
  out += kv;
  for (const auto& t : infos) {
    WriteString(&out, t.name);
    Write<uint32_t>(&out, t.dims.size());
    for (uint64_t d : t.dims) Write<uint64_t>(&out, d);
    Write<uint32_t>(&out, t.type);
    Write<uint64_t>(&out, t.offset);
  }
  // New tensors start after the original data padded to alignment, and each takes its source
  // slot's size.
  const uint64_t paddedData = (dataSize + alignment - 1) / alignment * alignment;
  uint64_t next = paddedData;
  std::string extraData;
  for (int b = 1; b < blocks; ++b) {
    for (const auto& [t, slot] : block0) {
      // substr(6) drops the six-character "blk.0." prefix, so "blk.0.x" becomes "blk.2.x" for b =
      // 2.
      WriteString(&out, "blk." + std::to_string(b) + "." + t.name.substr(6));
      Write<uint32_t>(&out, t.dims.size());
      for (uint64_t d : t.dims) Write<uint64_t>(&out, d);
      Write<uint32_t>(&out, t.type);
      Write<uint64_t>(&out, next);
      next += slot;
      extraData.append(file.data() + dataStart + t.offset, slot);
    }
  }
  // The header has grown, so it is padded to the alignment again; tensor offsets are relative to
  // the data start, so the original ones stay valid.
  out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
  out.append(file.data() + dataStart, dataSize);
  out.resize(out.size() + (paddedData - dataSize), '\0');
  out += extraData;
  std::ofstream o(dst, std::ios::binary | std::ios::trunc);
  o.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Reports whether every write to dst succeeded.
  return static_cast<bool>(o);
}

}  // namespace zelto::engine::testing
