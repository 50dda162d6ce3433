/*
 * Turns an error kind into a stable text name. The switch has no default case, and a value outside
 * the listed kinds falls through to the final return as internal.
 */
#include "crypto/error.h"

namespace kestrane::crypto {

std::string_view CryptoError::code() const {
  switch (kind_) {
    case CryptoErrorKind::InvalidLength: return "invalid_length";
    case CryptoErrorKind::InvalidKey: return "invalid_key";
    case CryptoErrorKind::InvalidSignature: return "invalid_signature";
    case CryptoErrorKind::AuthenticationFailed: return "authentication_failed";
    case CryptoErrorKind::LimitExceeded: return "limit_exceeded";
    case CryptoErrorKind::RandomFailure: return "random_failure";
    case CryptoErrorKind::Internal: return "internal";
  }
  return "internal";
}

}  // namespace kestrane::crypto
