// Replaces a file's content atomically: the bytes go to a temporary file in the same
// folder, are flushed to disk, and the temporary file is renamed over the target. A crash
// at any moment leaves either the old content or the new, never a truncated file.
//
// Thread-safety: reentrant; callers serialise writers of the same file themselves.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "util/error.h"

namespace zelto {

// Writes `bytes` to `path` with permissions `mode` (not subject to the umask). The
// parent folder must exist.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace zelto
