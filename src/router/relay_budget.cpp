/*
 * Meters work by tokens: full() starts the bucket at capacity, and a caller runs refill() before
 * take(), which looks at no clock itself.
 */
#include "router/relay_budget.h"

#include <algorithm>

namespace kestrane::router {

RelayBudget RelayBudget::full(float burst, float rate_per_sec, std::uint64_t now_ns) {
  const float capacity = std::max(burst, 0.0f);
  return RelayBudget{now_ns, capacity, capacity, std::max(rate_per_sec, 0.0f)};
}

void RelayBudget::refill(std::uint64_t now_ns) {
  if (now_ns <= last_refill_ns) return;
  const std::uint64_t ns = now_ns - last_refill_ns;
  // Whole seconds and the rest are converted apart: 2,500,000,000 ns becomes 2 + 0.5 = 2.5 s.
  const float elapsed =
      static_cast<float>(ns / 1'000'000'000u) + static_cast<float>(ns % 1'000'000'000u) / 1'000'000'000.0f;
  if (!(elapsed > 0.0f)) return;
  tokens = std::min(tokens + elapsed * rate_per_sec, capacity);
  last_refill_ns = now_ns;
}

bool RelayBudget::take() {
  if (tokens < 1.0f) return false;
  tokens -= 1.0f;
  return true;
}

}  // namespace kestrane::router
