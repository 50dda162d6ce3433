/*
 * Builds the readable line for an error from its kind, adding the stored text or, for an oversized
 * field, the byte count.
 */
#include "core/sealed_error.h"

#include <fmt/format.h>

namespace kestrane::core {

std::string SealedError::display() const {
  switch (kind_) {
    case Kind::Serialization: return "Serialization failed: " + text_;
    case Kind::Deserialization: return "Deserialization failed: " + text_;
    case Kind::InvalidGroupId: return "Invalid group id: " + text_;
    case Kind::InvalidPublicKey: return "Invalid public key: " + text_;
    case Kind::FieldTooLarge: return fmt::format("Field too large for canonical payload length prefix: {} bytes", bytes_);
  }
  // Reached only by a kind outside the named ones.
  return text_;
}

}  // namespace kestrane::core
