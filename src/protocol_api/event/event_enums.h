/*
 * Defines small scoped enums for event fields and declares two text conversions for each,
 * overloaded on the enum type. The enumerators carry no explicit numbers, so their order gives the
 * values 0, 1, 2 and so on, and those values index the tables in event_enums.cpp. Inserting or
 * reordering an enumerator therefore shifts later values away from their texts unless both tables
 * change with it.
 */
#pragma once

// Enumerations used in the fields of protocol events. Each has its variant
// name (the diagnostic form) and its JSON text (what the host sees).

#include <cstdint>
#include <string_view>

namespace kestrane::protocol {

enum class DecryptionErrorCode : std::uint8_t {
  InvalidPayload,
  NotInitialized,
  InvalidCiphertext,
  IdentityMismatch,
  CryptoFailure,
  PendingQueueDropped,
  Unknown,
};

// The values run from 0 to 17, so GroupLeafIdentityUnproven is 13 and must match index 13 in both
// text tables.
enum class SecurityWarningKind : std::uint8_t {
  SenderAddressMismatch,
  TransportIdentityMismatch,
  ControlSignatureInvalid,
  UnsignedControlRejected,
  MediaSenderGroupMismatch,
  PlaintextSend,
  PlaintextReceiveRejected,
  SessionSenderGroupMismatch,
  SessionRekeyTriggered,
  NostrKeyPackageSlotExhausted,
  PushKeyPackagePoolExhausted,
  RelayAddressBindingMismatch,
  RelayAddressDeclarationRefused,
  GroupLeafIdentityUnproven,
  StaleControlFrame,
  GatewayAddressBindingMismatch,
  GatewayAddressDeclarationRefused,
  KeyPackageOutsideValidityWindow,
};

enum class PresenceSource : std::uint8_t { Internet, Reticulum, Peer };

enum class DorsReasonCode : std::uint8_t {
  InitialSelection,
  PrimarySelected,
  PrimarySuccess,
  FallbackSuccess,
  EscalationApplied,
  CurrentUnavailable,
};

enum class DorsEscalationPhase : std::uint8_t { Triggered, Applied };

enum class DorsEscalationReason : std::uint8_t {
  FallbackSuccess,
  RetryThreshold,
  PoorSignal,
  Congestion,
  LowTtl,
  LowSuccessRate,
};

// DocChangedBy below is an alias and not a new type, so both names share these values and the same
// text overloads. A second overload written for the alias would be a redefinition.
enum class DocRemovedBy : std::uint8_t { Local, Peer };
// Whose edits a stored change of a document holds: this device's or a peer's.
using DocChangedBy = DocRemovedBy;

std::string_view variant_name(DecryptionErrorCode v);
std::string_view variant_name(SecurityWarningKind v);
std::string_view variant_name(PresenceSource v);
std::string_view variant_name(DorsReasonCode v);
std::string_view variant_name(DorsEscalationPhase v);
std::string_view variant_name(DorsEscalationReason v);
std::string_view variant_name(DocRemovedBy v);

std::string_view json_text(DecryptionErrorCode v);
std::string_view json_text(SecurityWarningKind v);
std::string_view json_text(PresenceSource v);
std::string_view json_text(DorsReasonCode v);
std::string_view json_text(DorsEscalationPhase v);
std::string_view json_text(DorsEscalationReason v);
std::string_view json_text(DocRemovedBy v);

}  // namespace kestrane::protocol
