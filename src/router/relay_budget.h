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

}  // namespace kestrane::router
