#pragma once

// The road of messages that arrived before their session: queued and stored
// here, announced when they are pushed out, and run through the receive
// dispatcher again once the sender's session exists. The road is the inbound
// road's (InboundRoad::persist_pending_decrypt_entry, drain_pending_decrypt
// and their siblings, defined in pending_decrypt.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "core/transport_type.h"
#include "protocol/decryption_queue.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::protocol {

inline constexpr const char* kPendingQueueTarget = "kestrane::protocol::pending_queue";
inline constexpr const char* kDelayedTransport = "delayed";
inline constexpr const char* kDelayedDecryptKey = "delayed_decrypt";

// One message_decryption_failed per dropped message, in order; each is logged.
std::vector<ProtocolEvent> evict_pending_entry(const std::vector<DroppedMessage>& dropped);
void pending_queue_evict(const DroppedMessage& dropped, std::vector<ProtocolEvent>& events);

}  // namespace kestrane::protocol
