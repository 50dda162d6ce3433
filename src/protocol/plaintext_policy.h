#pragma once

// The encryption policy for plaintext traffic, and its two security warnings.

#include <string>

namespace kestrane::protocol {


inline constexpr const char* kPlaintextMessageRejected = "Inbound plaintext message rejected by encryption policy";
inline constexpr const char* kPlaintextChunkRejected = "Inbound plaintext media chunk rejected by encryption policy";
inline constexpr std::size_t kPlaintextRejectedCap = 1'000;

// The policy itself is the inbound road's (InboundRoad::plaintext_receive_allowed
// and the rejection's warning); the send road warns of a plaintext send.

}  // namespace kestrane::protocol
