#pragma once

// What the host reports about a frame it pulled from a carrier: sent or
// failed, with an optional reason. A verdict is not an end-to-end result;
// only unreachable recipients, relay pushes and connection requests react.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/message.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::delivery {


inline constexpr const char* kGroupMlsLeaveKind = "group_mls_leave";
inline constexpr const char* kGroupRelayRegisterKind = "group_relay_register";
inline constexpr const char* kGroupRelayBroadcastKind = "group_relay_broadcast";
inline constexpr const char* kUndecodableOutboxFrame = "Internet outbox frame failed deserialization";

// The verdicts themselves are the send road's (SendRoad::handle_confirm_sent
// and handle_send_failed, defined in send_verdicts.cpp).

// Whether the adapter reports the failure to the transport too: a relay push
// leaves the transport's confirmation open.
bool is_delivery_failure_reason(const std::optional<std::string>& reason);

// A group-relay request of local origin meant for the relay server: its kind
// and the payload after the marker.
std::optional<std::pair<std::string, std::string>> classify_group_relay_frame(std::string_view local_user_id,
                                                                             const core::Message& message);
// The same over the message's fields that decide it.
std::optional<std::pair<std::string, std::string>> classify_group_relay_frame(std::string_view local_user_id,
                                                                             std::string_view sender,
                                                                             std::string_view recipient,
                                                                             std::uint8_t hop_count,
                                                                             std::string_view content);

}  // namespace kestrane::delivery
