/*
 * Turns a battery reading and the relay settings into a yes or no on carrying traffic and a scale
 * for forwarding. Both use carry_threshold, so the scale reaches its minimum at the level below
 * which carrying stops.
 */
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

bool battery_permits_carrying(const protocol::TransportRegistry& registry, const protocol::RelayConfig& relay) {
  return reading_permits_carrying(registry.battery_reading(), relay);
}

float battery_bias_scale(const protocol::BatteryReading& reading, const protocol::RelayConfig& relay,
                         float bias_min_scale) {
  if (!reading.present || reading.charging || high_priority(relay) || reading.level >= 100) return 1.0f;
  const float base = std::clamp(bias_min_scale, 0.0f, 1.0f);
  // Capped because the configured minimum may exceed 100. At 100 the ramp below is not reached, as
  // full levels have returned already, so its divisor stays positive.
  const float t = static_cast<float>(std::min<std::uint8_t>(carry_threshold(reading.charging, relay), 100));
  const float level = static_cast<float>(reading.level);
  // With base 0.4, threshold 20 and level 60 this gives 0.4 + 0.6 * 40 / 80 = 0.7.
  if (level > t) return base + (1.0f - base) * (level - t) / (100.0f - t);
  return base;
}

}  // namespace kestrane::router
