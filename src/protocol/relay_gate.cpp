/*
 * Settles whether this device acts as a relay and how much traffic it may carry for others. One
 * call takes the battery reading, refills the carrying tokens and resizes their budget, then
 * decides the role kept in relay_. Relaying switched off or a low battery demotes at once;
 * otherwise the role can change when an activity window closes, judged by the forwards counted in
 * it.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

constexpr std::uint8_t kBatteryFloor = 15;

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

void ProtocolCore::update_relay_role() {
  const TransportSnapshot snap = transports_->metrics_snapshot();
  const BatteryReading reading = battery_reading_for(transports_->last_transport(), snap.metrics);
  const RelayConfig& rc = config_.relay;
  const bool high_priority = rc.priority == static_cast<std::uint8_t>(RelayPriority::High);
  const bool exempt = high_priority || reading.charging;
  // A configured minimum of 10 still gives 15, and one of 30 gives 30. High priority or charging
  // lifts the configured minimum but not the floor, so an exempt device is still demoted below 15.
  const std::uint8_t threshold = exempt ? kBatteryFloor : std::max(rc.min_battery_percent, kBatteryFloor);
  MeshRelayState& r = relay_;
  r.carry_battery = CarryBattery{reading.present, reading.level, reading.charging, high_priority, threshold};

  // The carrying budget scales from its floor at the threshold to full at 100 %.
  float scale = 1.0f;
  if (!exempt && reading.present && reading.level <= 99) {
    const float floor = std::clamp(r.config.bias_min_scale, 0.0f, 1.0f);
    const float m = static_cast<float>(std::min<std::uint8_t>(threshold, 100));
    const float level = static_cast<float>(reading.level);
    // With a floor of 0.2, a threshold of 30 and a level of 65 this gives 0.2 + 0.8 * 35 / 70 =
    // 0.6. The divisor stays above zero, since m is below a level of at most 99.
    scale = m < level ? floor + (1.0f - floor) * (level - m) / (100.0f - m) : floor;
  }

  const std::uint64_t now = env_->monotonic_ns();
  const std::uint64_t e = elapsed(now, r.carry_refilled_at_ns);
  const float secs = static_cast<float>(e / 1'000'000'000ull) + static_cast<float>(e % 1'000'000'000ull) / 1e9f;
  if (secs > 0.0f) {
    // Time gone by is paid at the old rate and capacity, which are replaced only afterwards.
    const float sum = r.carry_tokens + secs * r.carry_rate;
    r.carry_tokens = std::isnan(r.carry_capacity) ? sum : std::min(sum, r.carry_capacity);
    r.carry_refilled_at_ns = now;
  }
  r.carry_capacity = std::max(scale * r.config.burst, 0.0f);
  r.carry_rate = std::max(scale * r.config.rate_per_sec, 0.0f);
  if (!std::isnan(r.carry_capacity)) r.carry_tokens = std::min(r.carry_tokens, r.carry_capacity);

  if (!rc.enabled || rc.priority == static_cast<std::uint8_t>(RelayPriority::Off)) {
    r.forwards_in_window = 0;
    r.idle_windows = 0;
    if (r.is_relay) {
      r.is_relay = false;
      emit_event(event::RelayDemoted{"relaying disabled by configuration"});
    }
    return;
  }
  if (reading.present && reading.level < threshold) {
    r.forwards_in_window = 0;
    r.idle_windows = 0;
    if (r.is_relay) {
      r.is_relay = false;
      emit_event(event::RelayDemotedBattery{reading.level, threshold});
    }
    return;
  }

  if (elapsed(now, r.activity_window_started_at_ns) < static_cast<std::uint64_t>(r.config.activity_window.count()))
    return;
  const std::uint64_t carried = std::exchange(r.forwards_in_window, 0);
  r.activity_window_started_at_ns = now;
  // At least one forward, so a configured 0 cannot promote a device that carried nothing.
  const std::uint64_t needed = std::max<std::uint64_t>(r.config.activity_min_forwards, 1);
  if (carried >= needed) {
    r.idle_windows = 0;
    if (!r.is_relay) {
      r.is_relay = true;
      emit_event(event::RelayPromoted{tables_.known_peers.size(),
                                      reading.present ? std::optional<std::uint8_t>(reading.level) : std::nullopt});
    }
    return;
  }
  if (!r.is_relay) return;
  if (r.idle_windows < std::numeric_limits<std::uint32_t>::max()) ++r.idle_windows;
  // With a limit of 3 the third quiet window in a row demotes; a busy one in between starts the
  // count again.
  if (r.idle_windows >= r.config.activity_idle_windows) {
    r.is_relay = false;
    emit_event(event::RelayDemoted{"no traffic carried for other devices recently"});
  }
}

}  // namespace kestrane::protocol
