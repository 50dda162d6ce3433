// The event records of the send path.

#include "protocol_api/event/send_event_builders.h"

#include "base/json_record.h"
#include "core/message.h"
#include "core/message_priority.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/session_events.h"
#include "protocol_api/event/transport_events.h"

namespace kestrane::protocol::event {
namespace {

// Copies the name into a string because an event owns its data.
std::string transport_event_name(core::TransportType kind) {
  return std::string(base::json::enum_name(kind));
}

}  // namespace

// The MessageSent built here converts to ProtocolEvent on return. The message is only read, so its
// forwarding record is copied, and the event's time is the message's own timestamp.
ProtocolEvent message_sent_from(const core::Message& message, std::string_view content) {
  return MessageSent{core::display_message_id(message.id),
                            message.sender.as_str(),
                            message.recipient.as_str(),
                            std::string(content),
                            std::string(core::message_priority_name(message.priority)),
                            message.requires_ack,
                            message.timestamp,
                            message.lamport_clock,
                            message.forwarded_from};
}

// The reason is copied out of its view, so the caller's buffer may go away once this returns.
ProtocolEvent message_deferred(const core::MessageId& message_id, std::string recipient,
                                              std::string_view reason, std::uint32_t retry_count,
                                              std::optional<std::int64_t> next_retry_at) {
  return MessageDeferred{core::display_message_id(message_id), std::move(recipient), std::string(reason),
                                retry_count, next_retry_at};
}

// Does not compare the two transports: equal ones still give an event.
ProtocolEvent transport_switched(std::optional<core::TransportType> from, core::TransportType to,
                                                std::string reason) {
  std::optional<std::string> from_name;
  if (from) from_name = transport_event_name(*from);
  return TransportSwitched{std::move(from_name), transport_event_name(to), std::move(reason)};
}

// The id is already text and goes in unchanged, whereas message_deferred takes a MessageId and
// formats it.
ProtocolEvent message_undeliverable(std::string_view message_id, std::string recipient,
                                                   std::string_view reason, std::optional<std::string> file_id) {
  return MessageUndeliverable{std::string(message_id), std::move(recipient), std::string(reason),
                                     std::move(file_id)};
}

ProtocolEvent connection_request_undeliverable(std::string recipient, std::string message_id,
                                                              std::string_view reason) {
  // Recipient comes first here, but second in MessageUndeliverable. Both are strings, so a swap
  // would compile, and the recipient would then print in full as message_id, which is not masked.
  return ConnectionRequestUndeliverable{std::move(recipient), std::move(message_id), std::string(reason)};
}

}  // namespace kestrane::protocol::event
