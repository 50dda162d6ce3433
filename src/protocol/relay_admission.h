#pragma once

// Whether and when this node carries a received frame addressed to someone
// else onward: duplicates, the relay setting and battery, the link peer's
// budget, hop and TTL bounds by mesh density, queue capacity by priority,
// and a jittered, battery-biased due time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/message.h"
#include "protocol/receive_message.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr std::uint8_t kMaxRelayHopCount = 15;

enum class RelayDropReason { NarrowedByDuplicate, HopLimitReached, PeerRateLimited, QueueFull };
const char* relay_drop_reason_name(RelayDropReason reason);

// Called by the receive road for every candidate; nothing is returned.
void admit_relay_candidate(ProtocolCore& core, const core::Message& candidate, TransportType arrival,
                           const std::optional<std::string>& transport_peer_id);

// The forward delay in ms for a frame id at mesh degree `degree`.
std::uint64_t relay_forward_delay_ms(ProtocolCore& core, const std::string& id_text, std::size_t degree);

}  // namespace kestrane::protocol
