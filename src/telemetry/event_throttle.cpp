/*
 * Counts records per key in windows that start with a key's first record, not on clock boundaries.
 * With a first record at 5,000 ms, the eleventh by 5,999 is refused and one at 6,000 opens a new
 * window.
 */
#include "telemetry/event_throttle.h"

#include <limits>

namespace kestrane::telemetry {
namespace {

// Subtracts without signed overflow, saturating towards the sign of the true difference.
std::int64_t elapsed_since(std::int64_t now, std::int64_t start) {
  std::int64_t r;
  if (__builtin_sub_overflow(now, start, &r))
    return start < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

bool EventThrottle::allow(std::string_view key, std::int64_t now_ms) {
  auto g = entries_.lock();
  if (g.was_poisoned()) return true;
  auto& map = *g;
  const std::string k(key);
  auto it = map.find(k);
  if (it == map.end()) {
    if (map.size() >= kMaxKeys) {
      // Expired windows go first; if that frees nothing, all counts are forgotten to keep the map
      // bounded.
      std::erase_if(map, [&](const auto& e) { return elapsed_since(now_ms, e.second.started_ms) > kWindowMs; });
      if (map.size() >= kMaxKeys) map.clear();
    }
    it = map.emplace(k, Window{now_ms, 0}).first;
  }
  Window& w = it->second;
  if (elapsed_since(now_ms, w.started_ms) >= kWindowMs) w = Window{now_ms, 0};
  if (w.count >= kMaxPerWindow) return false;
  ++w.count;
  return true;
}

std::size_t EventThrottle::tracked_keys() {
  auto g = entries_.lock();
  return g->size();
}

}  // namespace kestrane::telemetry
