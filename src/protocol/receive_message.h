#pragma once

// The receive loop (ProtocolCore::receive_message, defined in
// receive_message.cpp), over the inbound road (inbound_road.h): the next
// application message addressed to the local user. Acknowledgements,
// duplicates, frames for others, control traffic, chunks and refused
// plaintext met on the way are consumed in the same call.

namespace kestrane::protocol {

inline constexpr const char* kReceiveTarget = "kestrane::protocol::receive";

}  // namespace kestrane::protocol
