#pragma once

// The wall clock as it read when the run began, carried on by the monotonic
// clock. The outbox keeps its send times by it: its lifetime and eviction
// order are waits within a run, which a step of the device's clock (an NTP
// correction, a date put right) must not move, while the times it stores
// stay comparable with the wall clock of a later run.

#include <cstdint>

#include "base/env.h"

namespace kestrane::delivery {

class RunClock {
 public:
  explicit RunClock(const base::Env& env)
      : env_(env), wall_at_start_ms_(env.wall_clock_ms()), monotonic_at_start_ms_(env.monotonic_ms()) {}

  std::int64_t now_ms() const {
    const std::uint64_t elapsed = env_.monotonic_ms() - monotonic_at_start_ms_;
    return wall_at_start_ms_ + static_cast<std::int64_t>(elapsed);
  }

 private:
  const base::Env& env_;
  std::int64_t wall_at_start_ms_;
  std::uint64_t monotonic_at_start_ms_;
};

}  // namespace kestrane::delivery
