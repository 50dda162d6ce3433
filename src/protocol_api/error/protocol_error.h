#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/core_error.h"
#include "protocol_api/error/establishment_state.h"
#include "protocol_api/error/mls_error.h"
#include "protocol_api/error/reliability_error.h"
#include "protocol_api/error/router_error.h"
#include "protocol_api/error/service_error.h"
#include "protocol_api/error/transport_error.h"

namespace kestrane::protocol {

// The error of the protocol core and of most subsystems it drives. Each kind
// has a fixed display text and one failure code from a closed set.
class ProtocolError {
 public:
  enum class Kind : std::uint8_t {
    NotStarted,
    AlreadyStarted,
    InvalidConfig,
    Core,
    Transport,
    Router,
    Reliability,
    Mls,
    MlsNotInitialized,
    NoKeyPackage,
    SessionNotReady,
    EncryptionFailed,
    Service,
    Serialization,
    UserBlocked,
    TooManyMediaTransfers,
    GroupNotFound,
    PermissionDenied,
    InvalidState,
    InvalidArgument,
    DataLayerDisabled,
    DataLayerNoStorage,
    DocumentTooLarge,
    DocumentCorrupt,
    TelemetryConfig,
    Internal,
  };
  static constexpr std::size_t kKindCount = 26;

  // Kinds without a payload.
  static ProtocolError not_started() { return ProtocolError(Kind::NotStarted); }
  static ProtocolError already_started() { return ProtocolError(Kind::AlreadyStarted); }
  static ProtocolError mls_not_initialized() { return ProtocolError(Kind::MlsNotInitialized); }
  static ProtocolError data_layer_disabled() { return ProtocolError(Kind::DataLayerDisabled); }
  static ProtocolError data_layer_no_storage() { return ProtocolError(Kind::DataLayerNoStorage); }

  // Kinds that carry a text.
  static ProtocolError with_text(Kind kind, std::string text);
  static ProtocolError invalid_config(std::string text) { return with_text(Kind::InvalidConfig, std::move(text)); }
  static ProtocolError invalid_argument(std::string text) { return with_text(Kind::InvalidArgument, std::move(text)); }
  static ProtocolError invalid_state(std::string text) { return with_text(Kind::InvalidState, std::move(text)); }
  static ProtocolError serialization(std::string text) { return with_text(Kind::Serialization, std::move(text)); }
  static ProtocolError internal(std::string text) { return with_text(Kind::Internal, std::move(text)); }

  // Kinds that wrap a neighbour's error.
  ProtocolError(core::CoreError e) : kind_(Kind::Core), payload_(std::move(e)) {}
  ProtocolError(TransportError e) : kind_(Kind::Transport), payload_(std::move(e)) {}
  ProtocolError(RouterError e) : kind_(Kind::Router), payload_(std::move(e)) {}
  ProtocolError(ReliabilityError e) : kind_(Kind::Reliability), payload_(std::move(e)) {}
  ProtocolError(MlsError e) : kind_(Kind::Mls), payload_(std::move(e)) {}
  ProtocolError(ServiceError e) : kind_(Kind::Service), payload_(std::move(e)) {}
  static ProtocolError session_not_ready(EstablishmentState s) {
    ProtocolError e(Kind::SessionNotReady);
    e.payload_ = s;
    return e;
  }
  static ProtocolError document_too_large(std::uint64_t compacted, std::uint64_t cap) {
    ProtocolError e(Kind::DocumentTooLarge);
    e.payload_ = Sizes{compacted, cap};
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text of a text kind; empty for the others.
  const std::string& text() const;
  const TransportError* transport_error() const { return std::get_if<TransportError>(&payload_); }
  const core::CoreError* core_error() const { return std::get_if<core::CoreError>(&payload_); }
  const MlsError* mls_error() const { return std::get_if<MlsError>(&payload_); }
  const ServiceError* service_error() const { return std::get_if<ServiceError>(&payload_); }
  // The readiness carried by SessionNotReady.
  EstablishmentState establishment_state() const {
    const auto* s = std::get_if<EstablishmentState>(&payload_);
    return s ? *s : EstablishmentState::NoKeyPackage;
  }
  // The sizes carried by DocumentTooLarge (zero for the other kinds).
  struct DocumentSizes {
    std::uint64_t compacted = 0;
    std::uint64_t cap = 0;
  };
  DocumentSizes document_sizes() const {
    const auto* s = std::get_if<Sizes>(&payload_);
    return s ? DocumentSizes{s->compacted, s->cap} : DocumentSizes{};
  }

  std::string display() const;
  // The stable snake_case failure code.
  std::string_view code() const;

  bool operator==(const ProtocolError&) const = default;

 private:
  struct Sizes {
    std::uint64_t compacted;
    std::uint64_t cap;
    bool operator==(const Sizes&) const = default;
  };
  explicit ProtocolError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::variant<std::monostate, std::string, core::CoreError, TransportError, RouterError, ReliabilityError, MlsError,
               ServiceError, EstablishmentState, Sizes>
      payload_;
};

// Maps a failure reason given as free text onto the closed set of codes.
std::string_view normalize_failure_code(std::string_view reason);

}  // namespace kestrane::protocol
