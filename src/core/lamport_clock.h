#pragma once

#include <cstdint>
#include <limits>

namespace kestrane::core {

// The install's logical clock arithmetic. Counters saturate; none wraps.
struct LamportClock {
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A peer cannot push the clock past this point; local ticks may go beyond.
  static constexpr std::uint64_t kObserveCeiling = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The clock is persisted once it has moved this far past the persisted mark.
  static constexpr std::uint64_t kCheckpointInterval = 64;

  static constexpr std::uint64_t tick(std::uint64_t clock) { return clock == kMax ? kMax : clock + 1; }

  static constexpr std::uint64_t observe(std::uint64_t clock, std::uint64_t received) {
    std::uint64_t seen = received < kObserveCeiling ? received : kObserveCeiling;
    return tick(clock > seen ? clock : seen);
  }

  static constexpr std::uint64_t restore(std::uint64_t stored) {
    return stored < kObserveCeiling ? stored : kObserveCeiling;
  }

  // True when the clock should be persisted after an advance.
  static constexpr bool checkpoint_due(std::uint64_t clock, std::uint64_t persisted_mark) {
    return clock - persisted_mark >= kCheckpointInterval;  // modulo 2^64
  }
};

}  // namespace kestrane::core
