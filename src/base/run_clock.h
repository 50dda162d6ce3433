#pragma once

// The wall clock as it read when the run began, carried on by the monotonic
// clock. Waits within a run (the outbox's lifetimes and eviction order, the
// session layer's retries and back-offs) are kept by it: a step of the
// device's clock (an NTP correction, a date put right) must not stall them
// or fire them all at once, while the times they store stay comparable with
// the wall clock of a later run.

#include <cstdint>

#include "base/env.h"

namespace kestrane::base {

class RunClock {
 public:
  explicit RunClock(const Env& env)
      : env_(env), wall_at_start_ms_(env.wall_clock_ms()), monotonic_at_start_ms_(env.monotonic_ms()) {}

  std::int64_t now_ms() const {
    const std::uint64_t elapsed = env_.monotonic_ms() - monotonic_at_start_ms_;
    return wall_at_start_ms_ + static_cast<std::int64_t>(elapsed);
  }

 private:
  const Env& env_;
  std::int64_t wall_at_start_ms_;
  std::uint64_t monotonic_at_start_ms_;
};

}  // namespace kestrane::base
