/*
 * Renders a service error by putting a fixed prefix for its kind before the stored text, except
 * Other, which shows the text alone.
 */
#include "protocol_api/error/service_error.h"

namespace kestrane::protocol {

std::string ServiceError::display() const {
  switch (kind_) {
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::PayloadTooLarge: return "payload too large: " + text_;
    case Kind::InvalidStatus: return "invalid status: " + text_ + " (expected one of: ok, not_found, error)";
    case Kind::Other: return text_;
  }
  return text_;
}

}  // namespace kestrane::protocol
