#pragma once

#include <string_view>

#include "base/bytes.h"

namespace vorn::test_support {

// The bytes of a key or value written as text.
inline kestrane::base::Bytes b(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace vorn::test_support
