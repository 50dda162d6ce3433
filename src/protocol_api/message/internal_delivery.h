#pragma once

#include <cstdint>

namespace kestrane::protocol {

// Reliable control messages are acknowledged and deferred for retry when
// the transport refuses them; transient ones (typing, presence) are neither.
enum class InternalDelivery : std::uint8_t { Reliable, Transient };

}  // namespace kestrane::protocol
