/*
 * Translates protocol-layer errors into the error kinds and texts the host sees. The main path
 * switches on the kind, unwrapping nested core, transport, MLS and service errors for their own
 * text. The send path looks for a transport error first and falls back to the main path, while the
 * MLS path ignores the kind and files any failure under MLS.
 */
#include "ffi/protocol_error_mapping.h"

namespace kestrane::ffi {
namespace {

using K = FfiError::Kind;
using PK = protocol::ProtocolError::Kind;

// Identifier failures become internal errors, while core kinds without a case count as an invalid
// argument and carry the full display text.
FfiError from_core_error(const core::CoreError& e) {
  switch (e.kind()) {
    case core::CoreError::Kind::Serialization:
    case core::CoreError::Kind::Deserialization: return FfiError(K::Serialization, e.text());
    case core::CoreError::Kind::Identifier: return FfiError::internal(e.text());
    default: return FfiError::invalid_argument(e.display());
  }
}

}  // namespace

FfiError from_protocol_error(protocol::ProtocolError error) {
  const std::string& text = error.text();
  switch (error.kind()) {
    case PK::NotStarted: return FfiError(K::ProtocolNotStarted);
    case PK::AlreadyStarted: return FfiError(K::ProtocolAlreadyStarted);
    case PK::InvalidConfig: return FfiError::invalid_configuration(text);
    // The kind vouches for the nested error: here and in the Transport, Mls and Service cases it
    // is dereferenced without a check, so an error of such a kind must carry its detail.
    case PK::Core: return from_core_error(*error.core_error());
    case PK::Transport: return FfiError(K::Transport, error.transport_error()->display());
    case PK::Router:
    case PK::Reliability: return FfiError::internal(error.display());
    case PK::Mls: return FfiError::mls(error.mls_error()->display());
    case PK::MlsNotInitialized: return FfiError(K::MlsNotInitialized);
    case PK::NoKeyPackage: return FfiError(K::NoKeyPackage, text);
    case PK::SessionNotReady: return FfiError::session_not_ready(error.establishment_state());
    case PK::EncryptionFailed: return FfiError(K::EncryptionFailed, text);
    case PK::Service: return FfiError(K::Service, error.service_error()->display());
    case PK::Serialization: return FfiError(K::Serialization, text);
    case PK::UserBlocked: return FfiError(K::UserBlocked, text);
    case PK::TooManyMediaTransfers: return FfiError(K::MediaTransferLimit, text);
    case PK::GroupNotFound: return FfiError(K::GroupNotFound, text);
    case PK::PermissionDenied: return FfiError(K::PermissionDenied, text);
    case PK::InvalidState: return FfiError::invalid_state(text);
    case PK::InvalidArgument: return FfiError::invalid_argument(text);
    case PK::DataLayerDisabled: return FfiError(K::DataLayerDisabled);
    case PK::DataLayerNoStorage: return FfiError(K::DataLayerNoStorage);
    case PK::DocumentTooLarge: {
      const auto sizes = error.document_sizes();
      // With 1200 compacted bytes and a cap of 1000 this reads "document is 1200 bytes compacted,
      // over the 1000 byte cap".
      return FfiError(K::DocumentTooLarge, "document is " + std::to_string(sizes.compacted) + " bytes compacted, over the " +
                                               std::to_string(sizes.cap) + " byte cap");
    }
    case PK::DocumentCorrupt: return FfiError(K::DocumentCorrupt, text);
    case PK::TelemetryConfig: return FfiError(K::TelemetryConfigInvalid, text);
    case PK::Internal: return FfiError::internal(text);
  }
  // The switch has no default, so a kind without a case lands here and still reaches the host as
  // an internal error.
  return FfiError::internal(error.display());
}

FfiError lower_send_error(protocol::ProtocolError error) {
  // The reason alone for a send failure, else the transport error's text.
  if (const protocol::TransportError* t = error.transport_error()) {
    if (t->kind() == protocol::TransportError::Kind::SendFailed) return FfiError(FfiError::Kind::SendFailed, t->text());
    // Other transport failures also come out as SendFailed, where from_protocol_error would give
    // Transport.
    return FfiError(FfiError::Kind::SendFailed, t->display());
  }
  return from_protocol_error(std::move(error));
}

FfiError mls_error_by_text(const protocol::ProtocolError& error) {
  if (const protocol::MlsError* mls = error.mls_error()) return FfiError::mls(mls->display());
  return FfiError::mls(error.display());
}

}  // namespace kestrane::ffi
