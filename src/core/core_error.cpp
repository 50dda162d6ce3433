/*
 * Turns a CoreError into its display text by switching on the kind: most kinds put a fixed prefix
 * before the carried text or number.
 */
#include "core/core_error.h"

#include <fmt/format.h>

namespace kestrane::core {

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::InvalidMessage: return "Invalid message: " + text_;
    case Kind::InvalidUserId: return "Invalid user ID: " + text_;
    case Kind::InvalidAppId: return "Invalid app ID: " + text_;
    case Kind::InvalidTtl: return fmt::format("Invalid TTL: {}", value_);
    case Kind::InvalidHopCount: return fmt::format("Invalid hop count: {}", value_);
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::Deserialization: return "Deserialization error: " + text_;
    case Kind::InvalidServiceId: return "Invalid service ID: " + text_;
    case Kind::Identifier: return text_;
  }
  // Reached only when kind_ holds none of the listed enumerators, as each listed case returns by
  // itself.
  return text_;
}

}  // namespace kestrane::core
