/*
 * Checks an id by a chain of early returns; one helper wraps each failure as an invalid_service_id
 * error with its own text, and success is an empty expected.
 */
#include "services/service_id_rules.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "services/service_payloads.h"

namespace kestrane::services {

std::expected<void, core::CoreError> validate_service_id(std::string_view service_id) {
  auto refuse = [](std::string text) { return std::unexpected(core::CoreError::invalid_service_id(std::move(text))); };
  if (service_id.empty()) return refuse("service ID cannot be empty");
  if (base::is_all_white_space(service_id)) return refuse("service ID cannot be whitespace-only");
  // Counts bytes, not characters, so an id with multi-byte characters reaches the limit sooner.
  if (service_id.size() > MAX_SERVICE_ID_LEN)
    return refuse(fmt::format("service ID exceeds maximum length of {}", MAX_SERVICE_ID_LEN));
  if (service_id.starts_with("__")) return refuse("service ID cannot start with '__' (reserved for protocol internals)");
  return {};
}

}  // namespace kestrane::services
