/*
 * Turns a core message into a MessageReceived event through one shared template, with a copying
 * overload for callers that still need the message and a moving one for those that do not.
 */
#include "protocol_api/event/receive_event_builders.h"

#include <optional>
#include <utility>

#include "core/message.h"

namespace kestrane::protocol::event {

namespace {

// One builder for both: a message given as an rvalue has its content and
// records moved into the event, one given by reference copied.
template <class M>
MessageReceived build_message_received(M&& m, std::string transport, std::int64_t timestamp_ms, bool encrypted) {
  // Stays null when the message answers nothing.
  std::optional<std::string> reply_to;
  if (m.reply_to_msg) reply_to = core::display_message_id(*m.reply_to_msg);
  // Values go in by position, so their order must follow MessageReceived. Each forward moves just
  // the one member it names, which is why the other members can still be read afterwards. The time
  // is the caller's timestamp_ms, not the message's own timestamp.
  return MessageReceived{core::display_message_id(m.id),
                         m.sender.as_str(),
                         m.recipient.as_str(),
                         std::forward<M>(m).content,
                         m.hop_count,
                         std::move(transport),
                         timestamp_ms,
                         m.lamport_clock,
                         std::move(reply_to),
                         std::forward<M>(m).reply_context,
                         std::string(core::content_type_name(m.content_type)),
                         std::forward<M>(m).media_metadata,
                         std::forward<M>(m).forwarded_from,
                         encrypted,
                         m.app_id.as_str()};
}

}  // namespace

MessageReceived message_received_from(const core::Message& m, std::string transport, std::int64_t timestamp_ms,
                                      bool encrypted) {
  return build_message_received(m, std::move(transport), timestamp_ms, encrypted);
}

MessageReceived message_received_from(core::Message&& m, std::string transport, std::int64_t timestamp_ms,
                                      bool encrypted) {
  // A named rvalue reference is an lvalue; without std::move the template would copy the content.
  return build_message_received(std::move(m), std::move(transport), timestamp_ms, encrypted);
}

}  // namespace kestrane::protocol::event
