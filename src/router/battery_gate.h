#pragma once

// Whether this device may carry others' traffic now: forward a received frame
// onward, take a frame into custody, or hand held frames to a neighbour.

#include <cstdint>

#include "protocol_api/config/protocol_config.h"
#include "protocol_api/transport/transport_registry.h"

namespace kestrane::router {

// Below this battery level nothing is carried, whatever the settings say.
inline constexpr std::uint8_t kCarryBatteryFloor = 15;

// The floor while charging or under the High relay priority; otherwise the
// larger of the floor and the configured minimum.
std::uint8_t carry_threshold(bool charging, const protocol::RelayConfig& relay);

// A reading without a level always permits.
bool reading_permits_carrying(const protocol::BatteryReading& reading, const protocol::RelayConfig& relay);

// Decides on a fresh snapshot of the manager's transports and power record,
// so a battery report or a status change counts at the next call.
bool battery_permits_carrying(const protocol::TransportRegistry& registry, const protocol::RelayConfig& relay);

// The share of the relay's forwarding budget the battery leaves: from
// bias_min_scale at or below the carrying threshold up to 1.0 at a full
// battery; 1.0 without a reading, while charging or under the High priority.
float battery_bias_scale(const protocol::BatteryReading& reading, const protocol::RelayConfig& relay,
                         float bias_min_scale);

}  // namespace kestrane::router
