#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrane::protocol {

// The kinds of protocol event, in tag order. The tag is fixed: the JSON form,
// the telemetry names and the diagnostic form all dispatch on it.
enum class EventKind : std::uint8_t {
  MessageSent,
  MessageReceived,
  MessageDelivered,
  MessageFailed,
  MessageDecryptionFailed,
  TransportSwitched,
  RelayPromoted,
  RelayDemoted,
  NeighborDiscovered,
  NeighborLost,
  IdentityReady,
  NetworkMetrics,
  FileProgress,
  FileReceived,
  FileReceiveFailed,
  MediaSent,
  MediaSendFailed,
  MessageDeferred,
  MessageRetrying,
  MessageUndeliverable,
  MediaResendRequired,
  AckEvicted,
  FragmentAssemblyEvicted,
  RelayDemotedBattery,
  SecureSessionEstablished,
  SecureSessionFailed,
  ConvergenceDiag,
  WelcomeSendAttempted,
  WelcomeSendSucceeded,
  WelcomeSendFailed,
  WelcomeSendExpired,
  ConnectionRequestReceived,
  ConnectionRequestUndeliverable,
  ConnectionAccepted,
  ConnectionRejected,
  ConnectionRequestCancelled,
  GroupCreated,
  GroupMessageReceived,
  GroupMemberAdded,
  GroupMemberRemoved,
  GroupInfo,
  UserGroups,
  GroupError,
  GroupRelaySyncChanged,
  UsernameResolved,
  GroupMessageSent,
  GroupMessagePartialFailure,
  GroupMessageDeliveryReport,
  GroupRichExtrasDropped,
  GroupUnauthorizedMembershipChange,
  GroupEpochForkDetected,
  GroupEpochForkResolved,
  GroupRoleChanged,
  GroupRenamed,
  ServiceDiscovered,
  ServiceRequestReceived,
  ServiceResponseReceived,
  PresenceUpdated,
  TypingIndicatorReceived,
  ReadReceiptReceived,
  DorsScoreUpdated,
  DorsTransportSelected,
  DorsTransportSwitched,
  DorsEscalationTriggered,
  SecurityWarning,
  MessageRelayed,
  UserBlocked,
  UserUnblocked,
  DataChanged,
  DataDocRemoved,
  DataDocSizeWarning,
  DataAttachmentRequested,
  DataAttachmentReceived,
  DataAttachmentUnavailable,
  DataDocUnsyncable,
  GroupControlDropped,
};

inline constexpr std::size_t kEventKindCount = 76;

// The "type" member of the event's JSON form ("message_sent", ...).
std::string_view event_json_type(EventKind kind);
// The telemetry name ("protocol.message.sent", ...).
std::string_view event_telemetry_name(EventKind kind);
// The variant name ("MessageSent", ...), as the diagnostic form prints it.
std::string_view event_variant_name(EventKind kind);

}  // namespace kestrane::protocol
