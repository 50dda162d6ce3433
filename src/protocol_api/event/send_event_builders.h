#pragma once

// The event records the send path raises, built one way wherever it raises
// them. Kept apart from protocol_event.h so that only the send path pulls in
// the message and transport types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message_id.h"
#include "core/transport_type.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::core {
struct Message;
}

namespace kestrane::protocol::event {

// `content` is the text the host sent: the message may carry it sealed.
ProtocolEvent message_sent_from(const core::Message& message, std::string_view content);
ProtocolEvent message_deferred(const core::MessageId& message_id, std::string recipient, std::string_view reason,
                               std::uint32_t retry_count, std::optional<std::int64_t> next_retry_at);
// No previous transport gives a null "from".
ProtocolEvent transport_switched(std::optional<core::TransportType> from, core::TransportType to, std::string reason);
ProtocolEvent message_undeliverable(std::string_view message_id, std::string recipient, std::string_view reason,
                                    std::optional<std::string> file_id);
ProtocolEvent connection_request_undeliverable(std::string recipient, std::string message_id, std::string_view reason);

}  // namespace kestrane::protocol::event
