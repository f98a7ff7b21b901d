/*
 * Returns the build stamps ZELTO_BUILD_TIME and ZELTO_BUILD_COMMIT, which the build must define.
 */
#include "util/build_info.h"

namespace zelto {

std::string_view BuildTime() { return ZELTO_BUILD_TIME; }
std::string_view BuildCommit() { return ZELTO_BUILD_COMMIT; }

}  // namespace zelto
