/*
 * Fixes the two outward faces of an error: the display text and the short code. One table builds
 * errors, including ones wrapped from the transport, router, reliability, MLS and service types,
 * and a loop compares both strings and checks that no kind was left out. A second table covers the
 * way back, where a free-form failure reason is reduced to a known code. The last test checks that
 * the descriptions of MLS errors do not carry the data held in the error.
 */
#include "protocol_api/error/protocol_error.h"

#include <gtest/gtest.h>

#include <set>

#include "core/identifier.h"

namespace kestrane::protocol {
namespace {

using K = ProtocolError::Kind;
using TK = TransportError::Kind;

// Gets a genuine core error by parsing an empty user id. It relies on the parser refusing the
// empty string, since error() may only be read from a failed result.
core::CoreError a_core_error() {
  auto r = core::UserId::parse("");
  return r.error();
}

struct ErrorCase {
  ProtocolError error;
  std::string display;
  std::string code;
};

// The code depends on the inner error as well as the outer kind: a transport error gives
// peer_not_reachable, message_too_large or crypto_failed for some inner kinds and
// transport_send_failed for others. Wrapping matters too: the same core error gives
// serialization_failed when held directly, but transport_send_failed inside a transport error.
std::vector<ErrorCase> error_cases() {
  // Core's own wording is read at run time, so the rows check only the prefixes put in front of it
  // and survive a change of that wording.
  const std::string core_text = a_core_error().display();
  return {
      {ProtocolError::not_started(), "Protocol not started", "protocol_state_invalid"},
      {ProtocolError::already_started(), "Protocol already started", "protocol_state_invalid"},
      {ProtocolError::invalid_config("x must be > 0"), "Invalid configuration: x must be > 0", "invalid_request"},
      {ProtocolError(a_core_error()), "Core error: " + core_text, "serialization_failed"},
      {ProtocolError(TransportError(TK::NotAvailable, "ble")), "Transport error: Transport not available: ble",
       "transport_not_connected"},
      {ProtocolError(TransportError(TK::PeerNotReachable, "bob")), "Transport error: Peer not reachable: bob",
       "peer_not_reachable"},
      {ProtocolError(TransportError(TK::SendFailed, "eof")), "Transport error: Send failed: eof",
       "transport_send_failed"},
      {ProtocolError(TransportError(TK::ReceiveFailed, "eof")), "Transport error: Receive failed: eof",
       "transport_send_failed"},
      {ProtocolError(TransportError(TK::Configuration, "mtu")), "Transport error: Configuration error: mtu",
       "transport_send_failed"},
      {ProtocolError(TransportError(TK::Serialization, "bad")), "Transport error: Serialization error: bad",
       "serialization_failed"},
      {ProtocolError(TransportError(a_core_error())), "Transport error: Core error: " + core_text,
       "transport_send_failed"},
      {ProtocolError(TransportError::message_too_large(70000, 65536)),
       "Transport error: Message too large: 70000 bytes exceeds limit of 65536 bytes", "message_too_large"},
      {ProtocolError(TransportError(TK::Crypto, "tag")), "Transport error: Crypto error: tag", "crypto_failed"},
      {ProtocolError(TransportError(TK::Other, "plain")), "Transport error: plain", "transport_send_failed"},
      {ProtocolError(RouterError::no_transport_available()), "Router error: No transport available",
       "transport_send_failed"},
      {ProtocolError(RouterError(TransportError(TK::SendFailed, "x"))), "Router error: Transport error: Send failed: x",
       "transport_send_failed"},
      {ProtocolError(ReliabilityError::ack_timeout("m1")), "Reliability error: ACK timeout for message m1",
       "transport_send_failed"},
      {ProtocolError(MlsError::text(MlsError::Kind::SessionNotFound, "bob")), "MLS error: Session not found for user: bob",
       "crypto_failed"},
      {ProtocolError(MlsError::outside_validity_window(true)),
       "MLS error: Key package is outside its validity window by this device's clock: it has already closed",
       "crypto_failed"},
      {ProtocolError::mls_not_initialized(), "MLS encryption not initialized", "session_not_ready"},
      {ProtocolError::with_text(K::NoKeyPackage, "bob"), "No key package available for recipient: bob",
       "session_not_ready"},
      {ProtocolError::session_not_ready(EstablishmentState::SessionPending), "Session not ready: SessionPending",
       "session_not_ready"},
      {ProtocolError::with_text(K::EncryptionFailed, "no key"), "Failed to encrypt message: no key", "crypto_failed"},
      {ProtocolError(ServiceError(ServiceError::Kind::InvalidStatus, "weird")),
       "Service error: invalid status: weird (expected one of: ok, not_found, error)", "transport_send_failed"},
      {ProtocolError::serialization("eof"), "Serialization error: eof", "serialization_failed"},
      {ProtocolError::with_text(K::UserBlocked, "eve"), "User is blocked: eve", "recipient_blocked"},
      {ProtocolError::with_text(K::TooManyMediaTransfers, "bob"),
       "Too many concurrent media transfers to bob; retry after an active transfer completes", "media_transfer_limit"},
      {ProtocolError::with_text(K::GroupNotFound, "group:g"), "Group not found: group:g", "group_not_found"},
      {ProtocolError::with_text(K::PermissionDenied, "Only admins can rename"), "Only admins can rename",
       "invalid_request"},
      {ProtocolError::invalid_state("Group is full"), "Group is full", "protocol_state_invalid"},
      {ProtocolError::invalid_argument("bad id"), "bad id", "invalid_request"},
      {ProtocolError::data_layer_disabled(), "Data layer is disabled", "data_unavailable"},
      {ProtocolError::data_layer_no_storage(), "Data layer has no storage; initialize_mls must run first",
       "data_unavailable"},
      {ProtocolError::document_too_large(1048577, 1048576),
       "Document is 1048577 bytes compacted, over the 1048576 byte cap", "data_doc_too_large"},
      {ProtocolError::with_text(K::DocumentCorrupt, "bad header"), "Document data is corrupt: bad header",
       "data_corrupt"},
      {ProtocolError::with_text(K::TelemetryConfig, "no url"), "telemetry config invalid: no url", "invalid_request"},
      {ProtocolError::internal("Shared state mutex poisoned"), "Shared state mutex poisoned",
       "transport_send_failed"},
  };
}

TEST(ProtocolErrors, EveryKindHasItsDisplayAndCode) {
  std::set<K> kinds;
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.code(), c.code);
    // Rows that share an outer kind, such as the transport ones, add a single entry to the set.
    kinds.insert(c.error.kind());
  }
  // Guards the table itself: a kind counted in kKindCount but without a row leaves the set one
  // short, even though the rows that exist still pass.
  EXPECT_EQ(kinds.size(), ProtocolError::kKindCount);
}

TEST(ProtocolErrors, NormalizeFailureCode) {
  // Matching is exact and case-sensitive. One stray space, a capital letter or a missing last
  // letter gives the fallback transport_send_failed, as does an empty reason. Detail after a colon
  // is dropped, so "recipient_unreachable: no route to bob" gives recipient_unreachable.
  // relay_pushed_stored must come back whole and not be cut to relay_pushed, which it begins with.
  // Not every code from the table above is accepted: data_unavailable falls back. One full
  // sentence has its own code, and a final full stop is enough to lose it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "transport_send_failed"},
      {"something else", "transport_send_failed"},
      {"recipient_unreachable", "recipient_unreachable"},
      {"recipient_unreachable: no route to bob", "recipient_unreachable"},
      {"Recipient_unreachable", "transport_send_failed"},
      {"recipient_unreachabl", "transport_send_failed"},
      {"relay_pushed", "relay_pushed"},
      {"relay_stored", "relay_stored"},
      {"relay_pushed_stored", "relay_pushed_stored"},
      {"crypto_failed", "crypto_failed"},
      {"group_not_found", "group_not_found"},
      {"invalid_request", "invalid_request"},
      {"message_too_large", "message_too_large"},
      {"session_not_ready", "session_not_ready"},
      {"recipient_blocked", "recipient_blocked"},
      {"peer_not_reachable", "peer_not_reachable"},
      {"serialization_failed", "serialization_failed"},
      {"media_transfer_limit", "media_transfer_limit"},
      {"transport_send_failed", "transport_send_failed"},
      {"protocol_state_invalid", "protocol_state_invalid"},
      {"transport_not_connected", "transport_not_connected"},
      {"send_confirmation_timed_out", "send_confirmation_timed_out"},
      {" crypto_failed", "transport_send_failed"},
      {"crypto_failed ", "transport_send_failed"},
      {"data_unavailable", "transport_send_failed"},
      {"Welcome send confirmation timed out", "send_confirmation_timed_out"},
      {"Welcome send confirmation timed out.", "transport_send_failed"},
  };
  // The reason is printed in quotes so that a leading or trailing space, or an empty string, can
  // be seen in a failure.
  for (const auto& [reason, code] : cases) EXPECT_EQ(normalize_failure_code(reason), code) << '"' << reason << '"';
}

// The sentence is the kind's, at both ends of the enumeration, and none of
// the error's fields shows in it.
TEST(MlsErrorDescriptions, TheKindsSentenceWithoutItsFields) {
  using MK = MlsError::Kind;
  // The field values are words the expected sentences lack, such as "mallory" or "disk at /data",
  // so a description that let a field through could not equal its row. The string_view members
  // point at literals, which live for the whole program.
  const std::pair<MlsError, std::string_view> cases[] = {
      {MlsError::storage(MlsStorageError(MlsStorageError::Kind::LoadFailed, "disk at /data")),
       "Secure storage operation failed"},
      {MlsError::text(MK::WelcomeProcessing, "signed by mallory"), "The Welcome message could not be processed"},
      {MlsError::commit_not_authorized("mallory", {"eve"}, {}),
       "A membership commit was refused: its committer is not an admin of this group"},
      {MlsError::pair(MK::WelcomeGroupIdMismatch, "session:a:b", "group:mallory"),
       "The Welcome's embedded group id does not match the slot it was delivered under"},
  };
  for (const auto& [error, description] : cases) {
    // The description alone does not tell which error was built, so a failure also prints the
    // debug form.
    EXPECT_EQ(describe_mls_error(error), description) << error.debug();
  }
}

}  // namespace
}  // namespace kestrane::protocol
