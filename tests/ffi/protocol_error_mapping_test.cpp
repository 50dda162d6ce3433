/*
 * Runs a table of ProtocolErrors through from_protocol_error and checks what the host gets from
 * each FfiError: its numeric index and its display text. Several sources share an index, so there
 * the text alone tells them apart: the core's serialization and deserialization errors and the
 * protocol's own all arrive as 16. Errors wrapped from other layers are sorted by what they mean
 * for the host, so an invalid user ID from the core becomes 20, the same as an invalid argument.
 */
#include "ffi/protocol_error_mapping.h"

#include <gtest/gtest.h>

namespace kestrane::ffi {
namespace {

using protocol::ProtocolError;
using PK = ProtocolError::Kind;

// Covers both conversions that add a prefix and those that pass the text through. Index 14 is of
// the second sort: an identifier error, a missing transport and an internal error keep their own
// words.
TEST(ProtocolErrorMapping, EachKindReachesTheHostAsItsFfiError) {
  struct Case {
    ProtocolError error;
    // Written as a plain number instead of being taken from FfiError, so reordering its kinds
    // fails here before it changes what a host receives.
    int host_index;
    std::string text;
  };
  // The transport row puts the prefix before the inner error's own display text, and the router
  // row expects that text unchanged. In document_too_large(1000, 500) the first number is the
  // compacted size and the second the cap.
  const Case cases[] = {
      {ProtocolError::not_started(), 1, "Protocol not started"},
      {ProtocolError::already_started(), 2, "Protocol already started"},
      {ProtocolError::invalid_config("Protocol is not paused"), 3, "Invalid configuration: Protocol is not paused"},
      {ProtocolError(core::CoreError::invalid_user_id("User ID cannot be empty")), 20,
       "Invalid argument: Invalid user ID: User ID cannot be empty"},
      {ProtocolError(core::CoreError::deserialization("bad frame")), 16, "Serialization error: bad frame"},
      {ProtocolError(core::CoreError::serialization("too deep")), 16, "Serialization error: too deep"},
      {ProtocolError(core::CoreError::identifier("plain")), 14, "plain"},
      {ProtocolError(protocol::TransportError(protocol::TransportError::Kind::SendFailed, "link down")), 15,
       "Transport error: " + protocol::TransportError(protocol::TransportError::Kind::SendFailed, "link down").display()},
      {ProtocolError(protocol::RouterError::no_transport_available()), 14,
       ProtocolError(protocol::RouterError::no_transport_available()).display()},
      {ProtocolError(protocol::MlsError::text(protocol::MlsError::Kind::SessionDesync, "epoch mismatch")), 10,
       "MLS error: Session out of sync: epoch mismatch"},
      {ProtocolError::mls_not_initialized(), 9, "MLS not initialized"},
      {ProtocolError::with_text(PK::NoKeyPackage, "bob"), 5, "No key package available for recipient: bob"},
      {ProtocolError::session_not_ready(protocol::EstablishmentState::SessionPending), 6,
       "Session not ready: SessionPending"},
      {ProtocolError::with_text(PK::EncryptionFailed, "x"), 7, "Failed to encrypt message: x"},
      {ProtocolError(protocol::ServiceError(protocol::ServiceError::Kind::Other, "busy")), 17, "Service error: busy"},
      {ProtocolError::serialization("x"), 16, "Serialization error: x"},
      {ProtocolError::with_text(PK::UserBlocked, "mallory"), 11, "User is blocked: mallory"},
      {ProtocolError::with_text(PK::TooManyMediaTransfers, "bob"), 12,
       "Too many concurrent media transfers to bob; retry after an active transfer completes"},
      {ProtocolError::with_text(PK::GroupNotFound, "g-1"), 18, "Group not found: g-1"},
      {ProtocolError::with_text(PK::PermissionDenied, "Only admins can remove members"), 19,
       "Permission denied: Only admins can remove members"},
      {ProtocolError::invalid_state("closed"), 8, "Invalid state: closed"},
      {ProtocolError::invalid_argument("empty"), 20, "Invalid argument: empty"},
      {ProtocolError::data_layer_disabled(), 21, "Data layer is disabled"},
      {ProtocolError::data_layer_no_storage(), 22, "Data layer has no storage; initializeMls must run first"},
      {ProtocolError::document_too_large(1000, 500), 23,
       "Document is over the size cap: document is 1000 bytes compacted, over the 500 byte cap"},
      {ProtocolError::with_text(PK::DocumentCorrupt, "bad"), 24, "Document data is corrupt: bad"},
      {ProtocolError::with_text(PK::TelemetryConfig, "api_key"), 25, "telemetry config invalid: api_key"},
      {ProtocolError::internal("Shared state mutex poisoned"), 14, "Shared state mutex poisoned"},
  };
  for (const auto& c : cases) {
    const FfiError e = from_protocol_error(c.error);
    // The expected text labels a wrong index, since two bare numbers would not say which row
    // failed.
    EXPECT_EQ(e.host_index(), c.host_index) << c.text;
    EXPECT_EQ(e.display(), c.text);
  }
}

}  // namespace
}  // namespace kestrane::ffi
