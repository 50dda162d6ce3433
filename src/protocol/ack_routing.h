#pragma once

// Delivery acknowledgements on their way back: built for a received message
// and sent over the transport it came in on, a direct route or the mesh, or
// held until the next carrier edge.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/env.h"
#include "core/message.h"
#include "peers/peer_reachability.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/transport_link.h"
#include "protocol_api/ports/transport_sender.h"

namespace kestrane::protocol {

inline constexpr const char* kAckFor = "ack_for";
inline constexpr const char* kAckHopCount = "ack_hop_count";
inline constexpr const char* kAckTransport = "ack_transport";

// What an acknowledgement is built and routed with: who we are and the
// settings and clock it is built under, the links and carriers it can go
// out on, what carriers last said about the peer, and the hand-off that
// gives it to mesh neighbours (how many took it). The core builds it.
struct AckRoutingContext {
  const std::string& local_user_id;
  const ProtocolConfig& config;
  base::Env& env;
  TransportSender& sender;
  const peers::PeerReachability& reachability;
  std::function<std::uint32_t(const core::Message&)> hand_to_neighbors;
};

// The acknowledgement of `received`, addressed to its sender; fails only when
// the local user id or application id does not validate.
std::expected<core::Message, ProtocolError> build_delivery_ack(const AckRoutingContext& ctx,
                                                               const core::Message& received, TransportType arrived_on);
// True when the acknowledgement went out (or to the mesh). Building,
// routing and holding one with no route back is the core's
// (ProtocolCore::send_delivery_ack).
bool route_ack(const AckRoutingContext& ctx, const core::Message& ack, TransportType inbound);
// Whether some carrier or a direct mesh link may reach the peer now.
bool peer_directly_reachable(const AckRoutingContext& ctx, const std::string& peer);

}  // namespace kestrane::protocol
