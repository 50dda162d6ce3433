#pragma once

#include <cstdint>

namespace kestrane::router {

// A token bucket on the monotonic clock, refilled lazily when consulted.
struct RelayBudget {
  std::uint64_t last_refill_ns = 0;
  float tokens = 0;
  float capacity = 0;
  float rate_per_sec = 0;

  // Full, with capacity max(burst, 0) and rate max(rate, 0).
  static RelayBudget full(float burst, float rate_per_sec, std::uint64_t now_ns);

  // Adds the tokens earned since the last refill, up to capacity. Nothing
  // changes when no time has passed (or the clock went back).
  void refill(std::uint64_t now_ns);
  // Takes one token when at least one is there.
  bool take();
};

// The battery reading the relay biases its forwarding by, refreshed per tick.
struct RelayBatterySnapshot {
  bool has_reading = false;
  std::uint8_t level = 0;
  bool charging = false;
  bool priority_override = false;  // the relay priority is High
  std::uint8_t threshold = 0;
};

// From bias_min_scale at or below the threshold up to 1.0 at a full battery;
// 1.0 without a reading, while charging or under the priority override.
float battery_bias_scale(const RelayBatterySnapshot& battery, float bias_min_scale);

}  // namespace kestrane::router
