/*
 * Writes a GGUF file in two passes over the tensor list. First every tensor is declared in a ggml
 * context that allocates no data, and the header with all key/values and tensor descriptions is
 * written. Then each tensor's data is generated chunk by chunk from its filler, converted to the
 * tensor's type, and padded to the file's alignment. Data goes out in declaration order, which the
 * header's offsets assume. WriteGguf deletes the file when any step fails.
 */
#include "gguf_stream_writer.h"

#include <gguf.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace zelto::ggufgen {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
struct GgmlFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};

// ne[0] is the row length, so the row count is the product of the other dimensions. A
// one-dimensional tensor has one row, and ne {896, 4, 2} gives 8 rows.
int64_t RowCount(const TensorPlan& t) {
  int64_t rows = 1;
  for (size_t i = 1; i < t.ne.size(); i++) rows *= t.ne[i];
  return rows;
}

bool WritePadding(FILE* f, size_t written, size_t alignment) {
  static const char zeros[64] = {};
  // The outer modulo turns a full block into zero: written 100 with alignment 32 gives 28 bytes,
  // and written 96 gives 0 rather than 32.
  size_t pad = (alignment - written % alignment) % alignment;
  return pad == 0 || fwrite(zeros, 1, pad, f) == pad;
}

Status WriteTensorData(FILE* f, const TensorPlan& t, size_t alignment) {
  const int64_t row_len = t.ne[0];
  const int64_t rows = RowCount(t);
  // About 4M floats per chunk keeps memory flat for the largest embedding matrices.
  const int64_t chunk_rows = std::max<int64_t>(1, (int64_t{1} << 22) / row_len);
  std::vector<float> values;
  std::vector<uint8_t> converted;
  size_t written = 0;
  for (int64_t first = 0; first < rows; first += chunk_rows) {
    const int64_t n = std::min(chunk_rows, rows - first);
    // assign resizes the buffer to exactly this chunk, which may be shorter on the last pass, and
    // zeroes it before the filler writes.
    values.assign(static_cast<size_t>(n * row_len), 0.0f);
    t.fill(first, n, values.data());
    const void* data = values.data();
    size_t bytes = values.size() * sizeof(float);
    // F32 is written as is, and F16 is converted element by element. Any other type is quantized
    // by rows, which the block-size check in WriteAll makes possible.
    if (t.type == GGML_TYPE_F16) {
      converted.resize(values.size() * sizeof(ggml_fp16_t));
      ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(converted.data()),
                            static_cast<int64_t>(values.size()));
      data = converted.data();
      bytes = converted.size();
    } else if (t.type != GGML_TYPE_F32) {
      converted.resize(ggml_row_size(t.type, row_len) * static_cast<size_t>(n));
      // The start is 0 because the buffer holds only this chunk, and the returned size is the byte
      // count written.
      bytes = ggml_quantize_chunk(t.type, values.data(), converted.data(), 0, n, row_len, nullptr);
      data = converted.data();
    }
    if (fwrite(data, 1, bytes, f) != bytes) return Error("write failed for tensor " + t.name);
    // The running total covers all chunks, so padding is computed once, at the end of the tensor.
    written += bytes;
  }
  if (!WritePadding(f, written, alignment)) return Error("write failed for tensor " + t.name);
  return Status::Ok();
}

Status WriteAll(FILE* f, gguf_context* meta, const std::vector<TensorPlan>& tensors) {
  // Tensor descriptions only: no data is allocated, the data is streamed below.
  ggml_init_params ip{/*mem_size=*/ggml_tensor_overhead() * (tensors.size() + 1),
                      /*mem_buffer=*/nullptr, /*no_alloc=*/true};
  // mem_size allows one tensor overhead per tensor plus one spare; with no_alloc set, only
  // descriptions are stored.
  std::unique_ptr<ggml_context, GgmlFree> ctx(ggml_init(ip));
  if (!ctx) return Error("ggml_init failed");
  for (const TensorPlan& t : tensors) {
    // Between one and four dimensions are accepted, the most a ggml tensor has.
    if (t.ne.empty() || t.ne.size() > 4) return Error("bad shape for tensor " + t.name);
    // Quantized types pack each row in fixed blocks, so a row length that is not a multiple of the
    // block size cannot be written.
    if (t.ne[0] % ggml_blck_size(t.type) != 0) {
      return Error("row length of " + t.name + " does not fit the block size of its type");
    }
    ggml_tensor* desc = ggml_new_tensor(ctx.get(), t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(desc, t.name.c_str());
    gguf_add_tensor(meta, desc);
  }
  // With only_meta set, the header and tensor descriptions are written without data, and the loop
  // below supplies the data at the offsets the header declared.
  if (!gguf_write_to_file_ptr(meta, f, /*only_meta=*/true)) return Error("cannot write GGUF header");
  const size_t alignment = gguf_get_alignment(meta);
  for (const TensorPlan& t : tensors) {
    Status s = WriteTensorData(f, t, alignment);
    if (!s.ok()) return s;
  }
  // Flushing surfaces buffered write errors here rather than at close.
  if (fflush(f) != 0) return Error("flush failed");
  return Status::Ok();
}

}  // namespace

Status WriteGguf(const std::string& path, gguf_context* meta, const std::vector<TensorPlan>& tensors) {
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "wb"));
  if (!f) return Error("cannot create " + path);
  Status s = WriteAll(f.get(), meta, tensors);
  // release hands the handle to fclose, so the unique_ptr does not close it a second time. A close
  // error is reported only when the writes themselves succeeded.
  bool closed = fclose(f.release()) == 0;
  if (s.ok() && !closed) s = Error("cannot close " + path);
  // Any failure after the file was created removes it, so no partial model is left behind.
  if (!s.ok()) std::remove(path.c_str());
  return s;
}

}  // namespace zelto::ggufgen
