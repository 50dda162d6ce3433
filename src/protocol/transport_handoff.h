#pragma once

// Placing a built message on a transport: outbound duplicate suppression, a
// direct mesh link, a forced transport or the scored choice, the bookkeeping
// of an accepted frame, and the deferral of a refused one to the retry queue.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/message.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/message/internal_delivery.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::protocol {

inline constexpr const char* kDuplicateMessage = "Duplicate message";
inline constexpr const char* kDorsSelectedBetter = "DORS selected better transport";

// Sending itself is the core's: ProtocolCore::send_internal_message,
// send_via_direct_link, send_via_forced_transport, defer_after_send_error
// and hand_unreachable_to_neighbors.

}  // namespace kestrane::protocol
