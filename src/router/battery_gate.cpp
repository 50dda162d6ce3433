#include "router/battery_gate.h"

#include <algorithm>

namespace kestrane::router {
namespace {

bool high_priority(const protocol::RelayConfig& relay) {
  return relay.priority == static_cast<std::uint8_t>(protocol::RelayPriority::High);
}

}  // namespace

std::uint8_t carry_threshold(bool charging, const protocol::RelayConfig& relay) {
  if (charging || high_priority(relay)) return kCarryBatteryFloor;
  return std::max(kCarryBatteryFloor, relay.min_battery_percent);
}

bool reading_permits_carrying(const protocol::BatteryReading& reading, const protocol::RelayConfig& relay) {
  if (!reading.present) return true;
  return reading.level >= carry_threshold(reading.charging, relay);
}

bool battery_permits_carrying(const protocol::TransportManager& manager, const protocol::RelayConfig& relay) {
  const protocol::TransportSnapshot snapshot = manager.metrics_snapshot();
  return reading_permits_carrying(protocol::battery_reading_for(manager.last_transport(), snapshot.metrics), relay);
}

RelayBatterySnapshot relay_battery_snapshot(const protocol::BatteryReading& reading,
                                            const protocol::RelayConfig& relay) {
  return RelayBatterySnapshot{reading.present, reading.level, reading.charging, high_priority(relay),
                              carry_threshold(reading.charging, relay)};
}

}  // namespace kestrane::router
