#pragma once

// The road of messages that arrived before their session: queued and stored
// here, announced when they are pushed out, and run through the receive
// dispatcher again once the sender's session exists.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "core/transport_type.h"
#include "protocol/decryption_queue.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr const char* kPendingQueueTarget = "kestrane::protocol::pending_queue";
inline constexpr const char* kDelayedTransport = "delayed";
inline constexpr const char* kDelayedDecryptKey = "delayed_decrypt";

void persist_pending_decrypt_entry(ProtocolCore& core, const std::string& peer, const core::Message& message,
                                   std::optional<core::TransportType> received_via);
void drain_pending_decrypt(ProtocolCore& core, const std::string& peer);
// How many queued entries went (those that aged out in the call not counted).
std::size_t purge_pending_decrypt_for_peer(ProtocolCore& core, const std::string& peer);
// The tick step: at most 256 aged-out entries per call.
void expire_pending_decrypt(ProtocolCore& core, std::uint64_t now_ns);
// Start-up: the stored entries back into the queue, oldest first; damaged,
// foreign and aged-out records are dropped within the launch's counter.
void restore_pending_decrypt_entries(ProtocolCore& core, std::uint64_t& launch_counter);

// One message_decryption_failed per dropped message, in order; each is logged.
std::vector<ProtocolEvent> evict_pending_entry(const std::vector<DroppedMessage>& dropped);
void pending_queue_evict(const DroppedMessage& dropped, std::vector<ProtocolEvent>& events);
void send_deferred_ack(ProtocolCore& core, const core::Message& message, std::optional<core::TransportType> via);
void deliver_queue_events(ProtocolCore& core, std::vector<ProtocolEvent> events);

}  // namespace kestrane::protocol
