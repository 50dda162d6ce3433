#pragma once

// How a delivery acknowledgement's metadata is read. The acknowledgement
// itself is the send road's to take (SendRoad::receive_delivery_ack): one
// from the acknowledged message's recipient, signed by it (or tagged under
// the session with it) when its key package said it signs them, settles
// the message everywhere it waited, message_delivered is raised and the
// transport statistics learn of the delivery. A signed one's stamp, the
// recipient's clock as it took the message in, goes to the owner of group
// controls with the message (protocol_api/ports/group_control_owner.h).

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol_api/ports/transport_link.h"

namespace kestrane::delivery {

using core::TransportType;

// A decimal 0..255 with an optional leading "+"; anything else is 0.
std::uint8_t read_ack_hop_count(std::optional<std::string_view> text);
// ASCII case-insensitive transport name; unknown or absent reads as BLE.
TransportType parse_transport_lenient(std::optional<std::string_view> text);

}  // namespace kestrane::delivery
