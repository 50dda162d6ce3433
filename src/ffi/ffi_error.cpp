#include "ffi/ffi_error.h"

#include "ffi/buffer_codec.h"

namespace kestrane::ffi {

std::string FfiError::display() const {
  auto with = [this](std::string_view prefix) { return std::string(prefix) + message_; };
  switch (kind_) {
    case Kind::ProtocolNotStarted: return "Protocol not started";
    case Kind::ProtocolAlreadyStarted: return "Protocol already started";
    case Kind::InvalidConfiguration: return with("Invalid configuration: ");
    case Kind::SendFailed: return with("Failed to send message: ");
    case Kind::NoKeyPackage: return with("No key package available for recipient: ");
    case Kind::SessionNotReady: return std::string("Session not ready: ").append(protocol::establishment_state_name(readiness_));
    case Kind::EncryptionFailed: return with("Failed to encrypt message: ");
    case Kind::InvalidState: return with("Invalid state: ");
    case Kind::MlsNotInitialized: return "MLS not initialized";
    case Kind::Mls: return with("MLS error: ");
    case Kind::UserBlocked: return with("User is blocked: ");
    case Kind::MediaTransferLimit:
      return with("Too many concurrent media transfers to ") + "; retry after an active transfer completes";
    case Kind::LockPoisoned: return with("Internal lock poisoned: ");
    case Kind::Internal: return message_;
    case Kind::Transport: return with("Transport error: ");
    case Kind::Serialization: return with("Serialization error: ");
    case Kind::Service: return with("Service error: ");
    case Kind::GroupNotFound: return with("Group not found: ");
    case Kind::PermissionDenied: return with("Permission denied: ");
    case Kind::InvalidArgument: return with("Invalid argument: ");
    case Kind::DataLayerDisabled: return "Data layer is disabled";
    case Kind::DataLayerNoStorage: return "Data layer has no storage; initializeMls must run first";
    case Kind::DocumentTooLarge: return with("Document is over the size cap: ");
    case Kind::DocumentCorrupt: return with("Document data is corrupt: ");
    case Kind::TelemetryConfigInvalid: return with("telemetry config invalid: ");
  }
  return message_;
}

base::Bytes FfiError::lower() const {
  const std::string text = display();
  BufferWriter w(8 + text.size());
  w.i32(host_index());
  w.string(text);
  return w.take();
}

}  // namespace kestrane::ffi
