// Writes a GGUF file whose tensor data is produced row by row, so a model of any size
// is written with a few megabytes of memory. The key/values come from a gguf_context the
// caller fills; tensors are declared up front and generated in declaration order.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

struct gguf_context;

namespace zelto::ggufgen {

// Fills `n_rows` rows of ne[0] floats each, starting at row `first_row`. Called with
// increasing rows, so a filler may keep sequential state (a random generator).
using RowFiller = std::function<void(int64_t first_row, int64_t n_rows, float* out)>;

struct TensorPlan {
  std::string name;
  ggml_type type;             // F32, F16 or Q8_0; values are converted from the filler's floats
  std::vector<int64_t> ne;    // ggml order: ne[0] is the row length
  RowFiller fill;
};

// Writes `meta` (borrowed) plus the tensors to `path`. A failed write removes the file.
Status WriteGguf(const std::string& path, gguf_context* meta, const std::vector<TensorPlan>& tensors);

}  // namespace zelto::ggufgen
