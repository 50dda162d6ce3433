#pragma once

// Delivery acknowledgements on their way back: built for a received message
// and sent over the transport it came in on, a direct route or the mesh, or
// held until the next carrier edge.

#include <cstdint>
#include <expected>
#include <string>

#include "core/message.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr const char* kAckFor = "ack_for";
inline constexpr const char* kAckHopCount = "ack_hop_count";
inline constexpr const char* kAckTransport = "ack_transport";

// The acknowledgement of `received`, addressed to its sender; fails only when
// the local user id or application id does not validate.
std::expected<core::Message, ProtocolError> build_delivery_ack(ProtocolCore& core, const core::Message& received,
                                                               TransportType arrived_on);
// Builds the acknowledgement and routes or holds it.
std::expected<void, ProtocolError> send_delivery_ack(ProtocolCore& core, const core::Message& received,
                                                     TransportType arrived_on);
void route_ack_or_hold(ProtocolCore& core, const core::Message& ack, TransportType inbound);
// True when the acknowledgement went out (or to the mesh).
bool route_ack(ProtocolCore& core, const core::Message& ack, TransportType inbound);
// Whether some carrier or a direct mesh link may reach the peer now.
bool peer_directly_reachable(ProtocolCore& core, const std::string& peer);

}  // namespace kestrane::protocol
