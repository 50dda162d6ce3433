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

float battery_bias_scale(const RelayBatterySnapshot& b, float bias_min_scale) {
  if (!b.has_reading || b.charging || b.priority_override || b.level >= 100) return 1.0f;
  const float base = std::clamp(bias_min_scale, 0.0f, 1.0f);
  const float t = static_cast<float>(std::min<std::uint8_t>(b.threshold, 100));
  const float level = static_cast<float>(b.level);
  if (level > t) return base + (1.0f - base) * (level - t) / (100.0f - t);
  return base;
}

}  // namespace kestrane::router
