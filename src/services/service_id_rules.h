#pragma once

#include <expected>
#include <string_view>

#include "core/core_error.h"

namespace kestrane::services {

// The rules a service id must pass to be registered, tested in order, the
// first failure reported: not empty, not white space alone, at most
// MAX_SERVICE_ID_LEN bytes, and not opening with "__" (protocol markers).
std::expected<void, core::CoreError> validate_service_id(std::string_view service_id);

}  // namespace kestrane::services
