/*
 * Gives the event types a compile-time list that can be counted and searched. The structs are only
 * declared, which is enough because the list compares types and never creates or measures one. The
 * static_assert ties the list's length to kEventKindCount, and is_event_kind answers membership
 * from the same list. A new kind has to be added to the declarations, the list, the enum and the
 * count in step.
 */
#pragma once

// The event kinds by name alone, in tag order: enough to hold, test and hand
// on an event without the definitions of all of its kinds.

#include <cstddef>
#include <type_traits>

#include "protocol_api/event/event_kind.h"

namespace kestrane::protocol {

namespace event {
// These names and their namespace must match the definitions, such as MessageSent in
// message_events.h. A name misspelt both here and in the list would compile as a separate
// incomplete type, and is_event_kind would then be false for the real struct.
struct MessageSent;
struct MessageReceived;
struct MessageDelivered;
struct MessageFailed;
struct MessageDecryptionFailed;
struct TransportSwitched;
struct RelayPromoted;
struct RelayDemoted;
struct NeighborDiscovered;
struct NeighborLost;
struct IdentityReady;
struct NetworkMetrics;
struct FileProgress;
struct FileReceived;
struct FileReceiveFailed;
struct MediaSent;
struct MediaSendFailed;
struct MessageDeferred;
struct MessageRetrying;
struct MessageUndeliverable;
struct MediaResendRequired;
struct AckEvicted;
struct FragmentAssemblyEvicted;
struct RelayDemotedBattery;
struct SecureSessionEstablished;
struct SecureSessionFailed;
struct ConvergenceDiag;
struct WelcomeSendAttempted;
struct WelcomeSendSucceeded;
struct WelcomeSendFailed;
struct WelcomeSendExpired;
struct ConnectionRequestReceived;
struct ConnectionRequestUndeliverable;
struct ConnectionAccepted;
struct ConnectionRejected;
struct ConnectionRequestCancelled;
struct GroupCreated;
struct GroupMessageReceived;
struct GroupMemberAdded;
struct GroupMemberRemoved;
struct GroupInfo;
struct UserGroups;
struct GroupError;
struct GroupRelaySyncChanged;
struct UsernameResolved;
struct GroupMessageSent;
struct GroupMessagePartialFailure;
struct GroupMessageDeliveryReport;
struct GroupRichExtrasDropped;
struct GroupUnauthorizedMembershipChange;
struct GroupEpochForkDetected;
struct GroupEpochForkResolved;
struct GroupRoleChanged;
struct GroupRenamed;
struct ServiceDiscovered;
struct ServiceRequestReceived;
struct ServiceResponseReceived;
struct PresenceUpdated;
struct TypingIndicatorReceived;
struct ReadReceiptReceived;
struct DorsScoreUpdated;
struct DorsTransportSelected;
struct DorsTransportSwitched;
struct DorsEscalationTriggered;
struct SecurityWarning;
struct MessageRelayed;
struct UserBlocked;
struct UserUnblocked;
struct DataChanged;
struct DataDocRemoved;
struct DataDocSizeWarning;
struct DataAttachmentRequested;
struct DataAttachmentReceived;
struct DataAttachmentUnavailable;
struct DataDocUnsyncable;
struct GroupControlDropped;
}  // namespace event

// The kinds live only in the parameter pack, so the template holds no objects and accepts
// incomplete types.
template <class... Kinds>
struct EventKindList {
  // Counts the types in the pack, duplicates included, and not their bytes.
  static constexpr std::size_t size = sizeof...(Kinds);
  // The fold joins one exact type comparison per kind with ||, so a single match makes it true and
  // an empty list makes it false. Const and reference forms don't match: for EventKinds,
  // contains<event::MessageSent> is true and contains<const event::MessageSent&> is false.
  template <class E>
  static constexpr bool contains = (std::is_same_v<E, Kinds> || ...);
};

// Position i holds the kind whose tag is i.
using EventKinds = EventKindList<
    event::MessageSent,
    event::MessageReceived,
    event::MessageDelivered,
    event::MessageFailed,
    event::MessageDecryptionFailed,
    event::TransportSwitched,
    event::RelayPromoted,
    event::RelayDemoted,
    event::NeighborDiscovered,
    event::NeighborLost,
    event::IdentityReady,
    event::NetworkMetrics,
    event::FileProgress,
    event::FileReceived,
    event::FileReceiveFailed,
    event::MediaSent,
    event::MediaSendFailed,
    event::MessageDeferred,
    event::MessageRetrying,
    event::MessageUndeliverable,
    event::MediaResendRequired,
    event::AckEvicted,
    event::FragmentAssemblyEvicted,
    event::RelayDemotedBattery,
    event::SecureSessionEstablished,
    event::SecureSessionFailed,
    event::ConvergenceDiag,
    event::WelcomeSendAttempted,
    event::WelcomeSendSucceeded,
    event::WelcomeSendFailed,
    event::WelcomeSendExpired,
    event::ConnectionRequestReceived,
    event::ConnectionRequestUndeliverable,
    event::ConnectionAccepted,
    event::ConnectionRejected,
    event::ConnectionRequestCancelled,
    event::GroupCreated,
    event::GroupMessageReceived,
    event::GroupMemberAdded,
    event::GroupMemberRemoved,
    event::GroupInfo,
    event::UserGroups,
    event::GroupError,
    event::GroupRelaySyncChanged,
    event::UsernameResolved,
    event::GroupMessageSent,
    event::GroupMessagePartialFailure,
    event::GroupMessageDeliveryReport,
    event::GroupRichExtrasDropped,
    event::GroupUnauthorizedMembershipChange,
    event::GroupEpochForkDetected,
    event::GroupEpochForkResolved,
    event::GroupRoleChanged,
    event::GroupRenamed,
    event::ServiceDiscovered,
    event::ServiceRequestReceived,
    event::ServiceResponseReceived,
    event::PresenceUpdated,
    event::TypingIndicatorReceived,
    event::ReadReceiptReceived,
    event::DorsScoreUpdated,
    event::DorsTransportSelected,
    event::DorsTransportSwitched,
    event::DorsEscalationTriggered,
    event::SecurityWarning,
    event::MessageRelayed,
    event::UserBlocked,
    event::UserUnblocked,
    event::DataChanged,
    event::DataDocRemoved,
    event::DataDocSizeWarning,
    event::DataAttachmentRequested,
    event::DataAttachmentReceived,
    event::DataAttachmentUnavailable,
    event::DataDocUnsyncable,
    event::GroupControlDropped>;

// Stops the build when a kind is added to the list but not to the count, or the reverse, as with
// 77 types against 76. It compares lengths alone, so two swapped entries, or one kind listed twice
// in place of another, would pass.
static_assert(EventKinds::size == kEventKindCount);

// A template that deduces E from a forwarding reference has to strip const and the reference
// first, since an lvalue argument deduces a reference type, which isn't in the list.
template <class E>
inline constexpr bool is_event_kind = EventKinds::contains<E>;

}  // namespace kestrane::protocol
