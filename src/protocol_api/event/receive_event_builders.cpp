#include "protocol_api/event/receive_event_builders.h"

#include <optional>
#include <utility>

#include "core/message.h"

namespace kestrane::protocol::event {

MessageReceived message_received_from(const core::Message& m, std::string transport, std::int64_t timestamp_ms,
                                      bool encrypted) {
  std::optional<std::string> reply_to;
  if (m.reply_to_msg) reply_to = core::display_message_id(*m.reply_to_msg);
  return MessageReceived{core::display_message_id(m.id),
                         m.sender.as_str(),
                         m.recipient.as_str(),
                         m.content,
                         m.hop_count,
                         std::move(transport),
                         timestamp_ms,
                         m.lamport_clock,
                         std::move(reply_to),
                         m.reply_context,
                         std::string(core::content_type_name(m.content_type)),
                         m.media_metadata,
                         m.forwarded_from,
                         encrypted,
                         m.app_id.as_str()};
}

MessageReceived message_received_from(core::Message&& m, std::string transport, std::int64_t timestamp_ms,
                                      bool encrypted) {
  std::optional<std::string> reply_to;
  if (m.reply_to_msg) reply_to = core::display_message_id(*m.reply_to_msg);
  return MessageReceived{core::display_message_id(m.id),
                         m.sender.as_str(),
                         m.recipient.as_str(),
                         std::move(m.content),
                         m.hop_count,
                         std::move(transport),
                         timestamp_ms,
                         m.lamport_clock,
                         std::move(reply_to),
                         std::move(m.reply_context),
                         std::string(core::content_type_name(m.content_type)),
                         std::move(m.media_metadata),
                         std::move(m.forwarded_from),
                         encrypted,
                         m.app_id.as_str()};
}

}  // namespace kestrane::protocol::event
