#pragma once

// The figures the router and the relay logic compare, from what transports
// and links report. Pure functions: no state, no locks.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/transport_type.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::transport {

// The reported rate clamped to 0..1, else the share of the two counters,
// else nothing.
std::optional<float> loss_rate(const protocol::TransportMetrics& metrics);
std::optional<float> delivery_rate(const protocol::TransportMetrics& metrics);

// A 0 to 100 score of a signal strength in dBm.
std::uint8_t signal_score_from_rssi(std::int16_t rssi_dbm);

// The transport named in an acknowledgement (ASCII case folded); every name
// it does not know, "ble" and the empty one included, is BLE.
core::TransportType parse_ack_transport_name(std::string_view name);

}  // namespace kestrane::transport
