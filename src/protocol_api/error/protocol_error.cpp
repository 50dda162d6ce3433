/*
 * Turns a ProtocolError into a display sentence and a lower-case failure code. Both switch on the
 * kind and then read the payload variant, so the two must agree; the class's factories and
 * constructors set them together. display() asks a wrapped error for its own text, while code()
 * looks inside a transport error only and gives the other wrapped errors one code by kind.
 * normalize_failure_code() is the separate path for a reason that arrives as text.
 */
#include "protocol_api/error/protocol_error.h"

#include <fmt/format.h>

#include <array>

namespace kestrane::protocol {
namespace {

// Needs static lifetime: text() hands out a reference to it when the payload holds no string.
const std::string kNoText;

// Picks the code for a wrapped transport error. Serialization is recognised by the exact string
// TransportError::code() returns, so changing that string would turn its result into
// transport_send_failed, which is what Configuration gets.
std::string_view transport_code(const TransportError& e) {
  switch (e.kind()) {
    case TransportError::Kind::NotAvailable: return "transport_not_connected";
    case TransportError::Kind::PeerNotReachable: return "peer_not_reachable";
    case TransportError::Kind::MessageTooLarge: return "message_too_large";
    case TransportError::Kind::Crypto: return "crypto_failed";
    case TransportError::Kind::Configuration:
    case TransportError::Kind::Serialization:
      // These two are told apart by their category text.
      return e.code() == "SERIALIZATION_ERROR" ? "serialization_failed" : "transport_send_failed";
    case TransportError::Kind::SendFailed:
    case TransportError::Kind::ReceiveFailed:
    case TransportError::Kind::Core:
    case TransportError::Kind::Other: return "transport_send_failed";
  }
  return "transport_send_failed";
}

}  // namespace

// The kind is not checked. It must be one whose display uses the text: with Kind::Core, for
// example, display() would call std::get on a payload holding a string and throw
// std::bad_variant_access.
ProtocolError ProtocolError::with_text(Kind kind, std::string text) {
  ProtocolError e(kind);
  e.payload_ = std::move(text);
  return e;
}

const std::string& ProtocolError::text() const {
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : kNoText;
}

std::string ProtocolError::display() const {
  const std::string& t = text();
  switch (kind_) {
    case Kind::NotStarted: return "Protocol not started";
    case Kind::AlreadyStarted: return "Protocol already started";
    case Kind::InvalidConfig: return "Invalid configuration: " + t;
    case Kind::Core: return "Core error: " + std::get<core::CoreError>(payload_).display();
    case Kind::Transport: return "Transport error: " + std::get<TransportError>(payload_).display();
    // Prefixes stack: a SendFailed with text "x" inside a RouterError reads "Router error:
    // Transport error: Send failed: x".
    case Kind::Router: return "Router error: " + std::get<RouterError>(payload_).display();
    case Kind::Reliability: return "Reliability error: " + std::get<ReliabilityError>(payload_).display();
    case Kind::Mls: return "MLS error: " + std::get<MlsError>(payload_).display();
    case Kind::MlsNotInitialized: return "MLS encryption not initialized";
    case Kind::NoKeyPackage: return "No key package available for recipient: " + t;
    case Kind::SessionNotReady:
      return "Session not ready: " + std::string(establishment_state_name(std::get<EstablishmentState>(payload_)));
    case Kind::EncryptionFailed: return "Failed to encrypt message: " + t;
    case Kind::Service: return "Service error: " + std::get<ServiceError>(payload_).display();
    case Kind::Serialization: return "Serialization error: " + t;
    case Kind::UserBlocked: return "User is blocked: " + t;
    case Kind::TooManyMediaTransfers:
      return "Too many concurrent media transfers to " + t + "; retry after an active transfer completes";
    case Kind::GroupNotFound: return "Group not found: " + t;
    case Kind::PermissionDenied:
    case Kind::InvalidState:
    case Kind::InvalidArgument:
    case Kind::Internal: return t;
    case Kind::DataLayerDisabled: return "Data layer is disabled";
    case Kind::DataLayerNoStorage: return "Data layer has no storage; initialize_mls must run first";
    case Kind::DocumentTooLarge: {
      const auto& s = std::get<Sizes>(payload_);
      return fmt::format("Document is {} bytes compacted, over the {} byte cap", s.compacted, s.cap);
    }
    case Kind::DocumentCorrupt: return "Document data is corrupt: " + t;
    case Kind::TelemetryConfig: return "telemetry config invalid: " + t;
  }
  return t;
}

std::string_view ProtocolError::code() const {
  switch (kind_) {
    case Kind::NotStarted:
    case Kind::AlreadyStarted:
    case Kind::InvalidState: return "protocol_state_invalid";
    case Kind::InvalidConfig:
    case Kind::PermissionDenied:
    case Kind::InvalidArgument:
    case Kind::TelemetryConfig: return "invalid_request";
    case Kind::Core:
    case Kind::Serialization: return "serialization_failed";
    case Kind::Transport: return transport_code(std::get<TransportError>(payload_));
    // The nested cause is not consulted here: PeerNotReachable gives peer_not_reachable when
    // wrapped directly, but transport_send_failed when it comes inside a RouterError.
    case Kind::Router:
    case Kind::Reliability:
    case Kind::Service:
    case Kind::Internal: return "transport_send_failed";
    // An MlsError of kind GroupNotFound therefore yields crypto_failed; group_not_found comes only
    // from this class's own kind.
    case Kind::Mls:
    case Kind::EncryptionFailed: return "crypto_failed";
    case Kind::MlsNotInitialized:
    case Kind::NoKeyPackage:
    case Kind::SessionNotReady: return "session_not_ready";
    case Kind::UserBlocked: return "recipient_blocked";
    case Kind::TooManyMediaTransfers: return "media_transfer_limit";
    case Kind::GroupNotFound: return "group_not_found";
    case Kind::DataLayerDisabled:
    case Kind::DataLayerNoStorage: return "data_unavailable";
    case Kind::DocumentTooLarge: return "data_doc_too_large";
    case Kind::DocumentCorrupt: return "data_corrupt";
  }
  return "transport_send_failed";
}

// Tries a prefix, then exact codes, then one known sentence, and falls back to
// transport_send_failed, also for an empty reason. The result points at static text and never into
// the argument, so it may outlive the caller's string.
std::string_view normalize_failure_code(std::string_view reason) {
  static constexpr std::string_view kRecipientUnreachable = "recipient_unreachable";
  // The size must match the list: spare slots would be empty views, and an empty reason would
  // match one and come back as an empty code.
  static constexpr std::array<std::string_view, 16> kCodes = {
      "relay_pushed",         "relay_stored",          "crypto_failed",           "group_not_found",
      "invalid_request",      "message_too_large",     "session_not_ready",       "recipient_blocked",
      "peer_not_reachable",   "relay_pushed_stored",   "serialization_failed",    "media_transfer_limit",
      "transport_send_failed", "protocol_state_invalid", "transport_not_connected", "send_confirmation_timed_out",
  };
  // A prefix test, so a suffix is dropped: "recipient_unreachable: offline" becomes
  // "recipient_unreachable".
  if (reason.starts_with(kRecipientUnreachable)) return kRecipientUnreachable;
  for (std::string_view code : kCodes)
    if (reason == code) return code;
  if (reason == "Welcome send confirmation timed out") return "send_confirmation_timed_out";
  return "transport_send_failed";
}

}  // namespace kestrane::protocol
