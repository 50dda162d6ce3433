#pragma once

#include <expected>

#include "engine/common/error.h"
#include "engine/common/value.h"

namespace vorn {

inline constexpr const char* kContainerAsValue =
    "Cannot use a VornValue::Container as a regular value. To create a child container, use "
    "insert_container/set_container, or ensure_mergeable_* on maps for mergeable children";

// Refuses a container value anywhere inside the value, without recursion.
std::expected<void, VornError> check_no_container(const VornValue& value);

}  // namespace vorn
