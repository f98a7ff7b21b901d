// Test helper: a copy of a generated one-block model with more blocks, each a
// copy of block 0. The scripted models' blocks pass the residual stream through
// unchanged, so the copy answers exactly like the original while its block count
// makes the GPU-layer ladder take real steps.
#pragma once

#include <string>

namespace zelto::engine::testing {

// Writes `dst` from `src` with `blocks` blocks; returns false on any read error.
bool WriteWithBlocks(const std::string& src, const std::string& dst, int blocks);

}  // namespace zelto::engine::testing
