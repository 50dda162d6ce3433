#pragma once

// Whether and when this node carries a received frame addressed to someone
// else onward: duplicates, the relay setting and battery, the link peer's
// budget, hop and TTL bounds by mesh density, queue capacity by priority,
// and a jittered, battery-biased due time.

#include <cstdint>

namespace kestrane::relay {

inline constexpr const char* kRelayAdmissionTarget = "kestrane::protocol::receive";
inline constexpr std::uint8_t kMaxRelayHopCount = 15;

enum class RelayDropReason { NarrowedByDuplicate, HopLimitReached, PeerRateLimited, QueueFull };
const char* relay_drop_reason_name(RelayDropReason reason);

// Admission itself is the relay module's (RelayModule::admit), with the
// forward delay it gives a queued frame (RelayModule::relay_forward_delay_ms).

}  // namespace kestrane::relay
