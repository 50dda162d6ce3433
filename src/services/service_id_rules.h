#pragma once

#include <expected>
#include <string_view>

#include "core/core_error.h"

namespace kestrane::services {

// The rules every service id passes, on each call that names one and in the
// discovery queries and answers peers send, tested in order, the first
// failure reported: not empty, not white space alone, at most
// MAX_SERVICE_ID_LEN bytes, and not opening with "__" (protocol markers).
std::expected<void, core::CoreError> validate_service_id(std::string_view service_id);

}  // namespace kestrane::services
