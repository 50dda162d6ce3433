#pragma once

// The one error that crosses the exported interface. The host receives its
// host index (position + 1) and its complete display text, nothing else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol_api/error/establishment_state.h"

namespace kestrane::ffi {

class FfiError {
 public:
  enum class Kind : std::uint8_t {
    ProtocolNotStarted,      // "Protocol not started"
    ProtocolAlreadyStarted,  // "Protocol already started"
    InvalidConfiguration,    // "Invalid configuration: " + message
    SendFailed,              // "Failed to send message: " + message
    NoKeyPackage,            // "No key package available for recipient: " + recipient
    SessionNotReady,         // "Session not ready: " + readiness name
    EncryptionFailed,        // "Failed to encrypt message: " + message
    InvalidState,            // "Invalid state: " + message
    MlsNotInitialized,       // "MLS not initialized"
    Mls,                     // "MLS error: " + message
    UserBlocked,             // "User is blocked: " + user
    MediaTransferLimit,      // "Too many concurrent media transfers to " + peer + "; retry after ..."
    LockPoisoned,            // "Internal lock poisoned: " + message
    Internal,                // the message alone
    Transport,               // "Transport error: " + message
    Serialization,           // "Serialization error: " + message
    Service,                 // "Service error: " + message
    GroupNotFound,           // "Group not found: " + group id
    PermissionDenied,        // "Permission denied: " + message
    InvalidArgument,         // "Invalid argument: " + message
    DataLayerDisabled,       // "Data layer is disabled"
    DataLayerNoStorage,      // "Data layer has no storage; initializeMls must run first"
    DocumentTooLarge,        // "Document is over the size cap: " + message
    DocumentCorrupt,         // "Document data is corrupt: " + message
    TelemetryConfigInvalid,  // "telemetry config invalid: " + message
  };
  static constexpr std::size_t kVariantCount = 25;

  // Any variant; the message is ignored by the variants without a payload.
  explicit FfiError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
  // The readiness carried is shown by its name.
  static FfiError session_not_ready(protocol::EstablishmentState s) {
    FfiError e(Kind::SessionNotReady);
    e.readiness_ = s;
    return e;
  }
  static FfiError invalid_configuration(std::string m) { return FfiError(Kind::InvalidConfiguration, std::move(m)); }
  static FfiError invalid_state(std::string m) { return FfiError(Kind::InvalidState, std::move(m)); }
  static FfiError invalid_argument(std::string m) { return FfiError(Kind::InvalidArgument, std::move(m)); }
  static FfiError lock_poisoned(std::string m) { return FfiError(Kind::LockPoisoned, std::move(m)); }
  static FfiError mls(std::string m) { return FfiError(Kind::Mls, std::move(m)); }
  static FfiError internal(std::string m) { return FfiError(Kind::Internal, std::move(m)); }

  Kind kind() const { return kind_; }
  std::int32_t host_index() const { return static_cast<std::int32_t>(kind_) + 1; }
  const std::string& message() const { return message_; }
  protocol::EstablishmentState readiness() const { return readiness_; }

  std::string display() const;
  // i32 host index, i32 text length, the text; all big-endian.
  base::Bytes lower() const;

  bool operator==(const FfiError&) const = default;

 private:
  Kind kind_;
  std::string message_;
  protocol::EstablishmentState readiness_ = protocol::EstablishmentState::NoKeyPackage;
};

}  // namespace kestrane::ffi
