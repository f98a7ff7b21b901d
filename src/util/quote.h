// Double-quoted, escaped text for log messages, in the conventional %q form:
// printable characters stay as they are, the usual control characters become \n,
// \t, ..., other control characters and invalid UTF-8 bytes become \xHH, other
// non-printing code points \uHHHH. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelto {

std::string Quote(std::string_view s);

}  // namespace zelto
