#pragma once

// The sender's side of a delivery acknowledgement: the acknowledged message
// is settled everywhere it waited, message_delivered is raised and the
// transport statistics learn of the delivery.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/message.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::protocol {

class ProtocolCore;

// A decimal 0..255 with an optional leading "+"; anything else is 0.
std::uint8_t read_ack_hop_count(std::optional<std::string_view> text);
// ASCII case-insensitive transport name; unknown or absent reads as BLE.
TransportType parse_transport_lenient(std::optional<std::string_view> text);

// `ack` is addressed to the local user, its sender is not blocked, and it
// carries "ack_for".
void receive_delivery_ack(ProtocolCore& core, const core::Message& ack);

}  // namespace kestrane::protocol
