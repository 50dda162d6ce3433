#pragma once

// The metadata a delivery acknowledgement carries: the acknowledged id, the
// hop count of the message when it arrived, and the transport it came in
// on. Building, routing and holding them is the send road's
// (SendRoad::send_delivery_ack, ack_routing.cpp).

namespace kestrane::delivery {

inline constexpr const char* kAckFor = "ack_for";
inline constexpr const char* kAckHopCount = "ack_hop_count";
inline constexpr const char* kAckTransport = "ack_transport";

}  // namespace kestrane::delivery
