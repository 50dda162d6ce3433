#pragma once

#include <string>
#include <string_view>

namespace kestrane::base {

// A text in double quotes with the debug escapes: \" \\ \n \r \t \0, and
// \u{..} for the other control characters. Used in error texts and in the
// diagnostic form of records.
std::string debug_quoted(std::string_view s);

}  // namespace kestrane::base
