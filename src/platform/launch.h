// Starting helper programs (the desktop's URL opener) without waiting for them.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace zelto::platform {

// Starts `program` (looked up on PATH unless it contains a slash) with `args`, detached
// from this process: it does not inherit our standard streams and is never waited for.
// Fails when the program cannot be found or started. The arguments are handed over
// as they are; no shell interprets them.
Status LaunchDetached(const std::string& program, const std::vector<std::string>& args);

// The program named by $BROWSER (its first colon-separated entry), or empty.
std::string BrowserFromEnvironment();

}  // namespace zelto::platform
