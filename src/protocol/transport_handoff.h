#pragma once

// Placing a built message on a transport: outbound duplicate suppression, a
// direct mesh link, a forced transport or the scored choice, the bookkeeping
// of an accepted frame, and the deferral of a refused one to the retry queue.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/message.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr const char* kDuplicateMessage = "Duplicate message";
inline constexpr const char* kDorsSelectedBetter = "DORS selected better transport";

// Reliable control messages are acknowledged and deferred for retry when
// the transport refuses them; transient ones (typing, presence) are neither.
enum class InternalDelivery : std::uint8_t { Reliable, Transient };

// Builds, signs and sends a protocol-internal control message; transport
// failures are only logged.
std::expected<MessageId, ProtocolError> send_internal_message(ProtocolCore& core, const std::string& recipient,
                                                              std::string content, core::MessagePriority priority,
                                                              InternalDelivery delivery = InternalDelivery::Reliable);
std::expected<MessageId, ProtocolError> send_via_direct_link(ProtocolCore& core, const core::Message& message);
std::expected<MessageId, ProtocolError> send_via_forced_transport(ProtocolCore& core, const core::Message& message,
                                                                  TransportType kind);
// Outbox, neighbours and retry queue; the next retry time (Unix ms), or none
// when the retry queue already held the id.
std::optional<std::int64_t> defer_after_send_error(ProtocolCore& core, const core::Message& message,
                                                   std::optional<TransportType> kind);
std::expected<void, ProtocolError> hand_unreachable_to_neighbors(ProtocolCore& core, const core::Message& message,
                                                                 std::optional<TransportType> kind);
std::expected<void, ProtocolError> emit_transport_switch(ProtocolCore& core, std::optional<TransportType> previous,
                                                         std::optional<TransportType> current);
std::expected<void, ProtocolError> emit_message_sent(ProtocolCore& core, const core::Message& message);

}  // namespace kestrane::protocol
