/*
 * Turns event enum values into fixed text through tables indexed by the enumerator's number.
 * Overload resolution on the enum type picks the function, the function supplies its own constexpr
 * table, and one shared helper does the bounds check. Nothing is allocated: the returned views
 * point at string literals, so they stay valid for the life of the program. The tables must follow
 * the declaration order in event_enums.h, because the compiler doesn't compare the two.
 */
#include "protocol_api/event/event_enums.h"

#include <array>

namespace kestrane::protocol {
namespace {

// N is deduced from the table, so one body serves tables of different lengths. The check against N
// keeps a number with no entry from reading past the array: with the three PresenceSource names, 2
// gives "Peer" and 3 gives "Unknown".
template <class E, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& table, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? table[i] : std::string_view("Unknown");
}

}  // namespace

std::string_view variant_name(DecryptionErrorCode v) {
  static constexpr std::array<std::string_view, 7> kNames = {"InvalidPayload", "NotInitialized", "InvalidCiphertext", "IdentityMismatch", "CryptoFailure", "PendingQueueDropped", "Unknown"};
  return lookup(kNames, v);
}

std::string_view json_text(DecryptionErrorCode v) {
  static constexpr std::array<std::string_view, 7> kTexts = {"INVALID_PAYLOAD", "NOT_INITIALIZED", "INVALID_CIPHERTEXT", "IDENTITY_MISMATCH", "CRYPTO_FAILURE", "PENDING_QUEUE_DROPPED", "UNKNOWN"};
  return lookup(kTexts, v);
}

std::string_view variant_name(SecurityWarningKind v) {
  // The stated size guards one side only: a nineteenth name fails to compile, while a missing one
  // leaves an empty view at the end. A new warning kind needs the size raised and its text put at
  // the same position in both tables.
  static constexpr std::array<std::string_view, 18> kNames = {"SenderAddressMismatch", "TransportIdentityMismatch", "ControlSignatureInvalid", "UnsignedControlRejected", "MediaSenderGroupMismatch", "PlaintextSend", "PlaintextReceiveRejected", "SessionSenderGroupMismatch", "SessionRekeyTriggered", "NostrKeyPackageSlotExhausted", "PushKeyPackagePoolExhausted", "RelayAddressBindingMismatch", "RelayAddressDeclarationRefused", "GroupLeafIdentityUnproven", "StaleControlFrame", "GatewayAddressBindingMismatch", "GatewayAddressDeclarationRefused", "KeyPackageOutsideValidityWindow"};
  return lookup(kNames, v);
}

std::string_view json_text(SecurityWarningKind v) {
  static constexpr std::array<std::string_view, 18> kTexts = {"SENDER_ADDRESS_MISMATCH", "TRANSPORT_IDENTITY_MISMATCH", "CONTROL_SIGNATURE_INVALID", "UNSIGNED_CONTROL_REJECTED", "MEDIA_SENDER_GROUP_MISMATCH", "PLAINTEXT_SEND", "PLAINTEXT_RECEIVE_REJECTED", "SESSION_SENDER_GROUP_MISMATCH", "SESSION_REKEY_TRIGGERED", "NOSTR_KEY_PACKAGE_SLOT_EXHAUSTED", "PUSH_KEY_PACKAGE_POOL_EXHAUSTED", "RELAY_ADDRESS_BINDING_MISMATCH", "RELAY_ADDRESS_DECLARATION_REFUSED", "GROUP_LEAF_IDENTITY_UNPROVEN", "STALE_CONTROL_FRAME", "GATEWAY_ADDRESS_BINDING_MISMATCH", "GATEWAY_ADDRESS_DECLARATION_REFUSED", "KEY_PACKAGE_OUTSIDE_VALIDITY_WINDOW"};
  return lookup(kTexts, v);
}

std::string_view variant_name(PresenceSource v) {
  static constexpr std::array<std::string_view, 3> kNames = {"Internet", "Reticulum", "Peer"};
  return lookup(kNames, v);
}

std::string_view json_text(PresenceSource v) {
  // This text is lower case, as is that of DocRemovedBy, while the other enums use upper case, so
  // no single rule derives the JSON text from the variant name.
  static constexpr std::array<std::string_view, 3> kTexts = {"internet", "reticulum", "peer"};
  return lookup(kTexts, v);
}

std::string_view variant_name(DorsReasonCode v) {
  static constexpr std::array<std::string_view, 6> kNames = {"InitialSelection", "PrimarySelected", "PrimarySuccess", "FallbackSuccess", "EscalationApplied", "CurrentUnavailable"};
  return lookup(kNames, v);
}

std::string_view json_text(DorsReasonCode v) {
  static constexpr std::array<std::string_view, 6> kTexts = {"INITIAL_SELECTION", "PRIMARY_SELECTED", "PRIMARY_SUCCESS", "FALLBACK_SUCCESS", "ESCALATION_APPLIED", "CURRENT_UNAVAILABLE"};
  return lookup(kTexts, v);
}

std::string_view variant_name(DorsEscalationPhase v) {
  static constexpr std::array<std::string_view, 2> kNames = {"Triggered", "Applied"};
  return lookup(kNames, v);
}

std::string_view json_text(DorsEscalationPhase v) {
  static constexpr std::array<std::string_view, 2> kTexts = {"TRIGGERED", "APPLIED"};
  return lookup(kTexts, v);
}

std::string_view variant_name(DorsEscalationReason v) {
  static constexpr std::array<std::string_view, 6> kNames = {"FallbackSuccess", "RetryThreshold", "PoorSignal", "Congestion", "LowTtl", "LowSuccessRate"};
  return lookup(kNames, v);
}

std::string_view json_text(DorsEscalationReason v) {
  // FallbackSuccess is position 0 here but position 3 in the DorsReasonCode tables, so the two
  // sets can't be swapped or shared.
  static constexpr std::array<std::string_view, 6> kTexts = {"FALLBACK_SUCCESS", "RETRY_THRESHOLD", "POOR_SIGNAL", "CONGESTION", "LOW_TTL", "LOW_SUCCESS_RATE"};
  return lookup(kTexts, v);
}

std::string_view variant_name(DocRemovedBy v) {
  static constexpr std::array<std::string_view, 2> kNames = {"Local", "Peer"};
  return lookup(kNames, v);
}

std::string_view json_text(DocRemovedBy v) {
  static constexpr std::array<std::string_view, 2> kTexts = {"local", "peer"};
  return lookup(kTexts, v);
}

}  // namespace kestrane::protocol
