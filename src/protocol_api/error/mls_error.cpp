#include "protocol_api/error/mls_error.h"

namespace kestrane::protocol {

MlsError MlsError::key_package_outside_validity_window(bool window_closed) {
  MlsError e(Kind::KeyPackageOutsideValidityWindow, {});
  e.window_closed_ = window_closed;
  return e;
}

MlsError MlsError::session_not_found(std::string peer_id) { return MlsError(Kind::SessionNotFound, std::move(peer_id)); }

MlsError MlsError::other(std::string text) { return MlsError(Kind::Other, std::move(text)); }

std::string MlsError::display() const {
  switch (kind_) {
    case Kind::KeyPackageOutsideValidityWindow:
      return std::string("Key package is outside its validity window by this device's clock: ") +
             (window_closed_ ? "it has already closed" : "it has not started yet");
    case Kind::SessionNotFound: return "Session not found for user: " + text_;
    case Kind::Other: return text_;
  }
  return text_;
}

}  // namespace kestrane::protocol
