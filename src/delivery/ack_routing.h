#pragma once

// The metadata a delivery acknowledgement carries: the acknowledged id, the
// hop count of the message when it arrived, and the transport it came in
// on; and, from a device with an identity, the signature of its sender over
// them, in the control signature's two fields, or its tag under the
// one-to-one session with the acknowledgement's recipient. Building,
// routing and holding them is the send road's (SendRoad::send_delivery_ack,
// ack_routing.cpp); the signing form is control signing's
// (protocol/control_signing.h).

namespace kestrane::delivery {

inline constexpr const char* kAckFor = "ack_for";
inline constexpr const char* kAckHopCount = "ack_hop_count";
inline constexpr const char* kAckTransport = "ack_transport";

// What an acknowledgement's signature shows of its sender: none carried,
// made by the key the sender's address derives from over the fields above
// (or, to its recipient, tagged under their session), or anything else (a
// signature, key or tag that does not verify, a key of someone else,
// fields changed since it was made).
enum class AckSignature { Unsigned, Verified, Invalid };

}  // namespace kestrane::delivery
