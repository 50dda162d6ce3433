#pragma once

#include <algorithm>
#include <cstdint>

namespace kestrane::session {

// A wait that doubles from `base_secs` with each earlier attempt, up to
// `max_secs`. Doubling stops once the cap is reached, so no attempt count
// can overflow it.
constexpr std::int64_t doubling_backoff_secs(std::int64_t base_secs, std::uint32_t attempts, std::int64_t max_secs) {
  std::int64_t wait = base_secs;
  for (std::uint32_t i = 0; i < attempts && wait < max_secs; ++i) wait *= 2;
  return std::min(wait, max_secs);
}

static_assert(doubling_backoff_secs(15, 0, 600) == 15);
static_assert(doubling_backoff_secs(15, 5, 600) == 480);
static_assert(doubling_backoff_secs(15, 6, 600) == 600);
static_assert(doubling_backoff_secs(40, UINT32_MAX, 600) == 600);

}  // namespace kestrane::session
