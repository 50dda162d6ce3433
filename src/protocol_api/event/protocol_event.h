#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol_api/event/event_kind.h"
#include "protocol_api/event/data_events.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/relay_events.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/event/session_events.h"
#include "protocol_api/event/transport_events.h"

namespace kestrane::protocol {

// Everything the protocol reports outward. An event owns all of its data;
// copying it is a full deep copy.
class ProtocolEvent {
 public:
  using Variant = std::variant<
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
    event::DataDocUnsyncable>;

 private:
  template <class E, class V>
  struct IsAlternative;
  template <class E, class... Ts>
  struct IsAlternative<E, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<E, Ts> || ...)> {};
  template <class E>
  static constexpr bool is_event_kind = IsAlternative<E, Variant>::value;

 public:
  // Built from one of its kinds. The kind is placed directly, so that no
  // translation unit has to resolve a conversion across all the kinds.
  template <class E>
    requires is_event_kind<std::remove_cvref_t<E>>
  ProtocolEvent(E&& e) : v_(std::in_place_type<std::remove_cvref_t<E>>, std::forward<E>(e)) {}

  // Copying, moving and destroying walk every kind; they are compiled once,
  // in protocol_event_copy.cpp, rather than in every user of this header.
  ProtocolEvent(const ProtocolEvent&);
  ProtocolEvent(ProtocolEvent&&) noexcept;
  ProtocolEvent& operator=(const ProtocolEvent&);
  ProtocolEvent& operator=(ProtocolEvent&&) noexcept;
  ~ProtocolEvent();

  EventKind kind() const { return static_cast<EventKind>(v_.index()); }
  std::string_view json_type() const { return event_json_type(kind()); }
  std::string_view telemetry_name() const { return event_telemetry_name(kind()); }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class E>
  const E* get() const {
    return std::get_if<E>(&v_);
  }
  template <class E>
  E* get() {
    return std::get_if<E>(&v_);
  }

  // The deep copy handed to each receiver.
  ProtocolEvent clone() const { return *this; }

  // The diagnostic text: the debug form with identifiers, contents and user
  // texts redacted. The only form of an event that may go to a log.
  void write_redacted(std::string& out) const;
  std::string redacted() const {
    std::string s;
    write_redacted(s);
    return s;
  }

 private:
  Variant v_;
};

static_assert(std::variant_size_v<ProtocolEvent::Variant> == kEventKindCount);

}  // namespace kestrane::protocol
