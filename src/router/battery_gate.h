#pragma once

// Whether this device may carry others' traffic now: forward a received frame
// onward, take a frame into custody, or hand held frames to a neighbour.

#include <cstdint>

#include "protocol_api/config/protocol_config.h"
#include "protocol_api/transport/transport_manager.h"
#include "router/relay_budget.h"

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
bool battery_permits_carrying(const protocol::TransportManager& manager, const protocol::RelayConfig& relay);

// The relay's battery snapshot for a reading, with the same threshold rule.
RelayBatterySnapshot relay_battery_snapshot(const protocol::BatteryReading& reading,
                                            const protocol::RelayConfig& relay);

}  // namespace kestrane::router
