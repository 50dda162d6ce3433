/*
 * Judges this device's clock by how peers' signed stamps compare with it. Each observation updates
 * or forgets one peer's row, then the verdict is worked out afresh over the whole table, so no
 * result is stored.
 */
#include "protocol/clock_disagreement.h"

#include <algorithm>

namespace kestrane::protocol {
namespace {

// With the wall clock at 1,000,000 ms and the monotonic one at 400,000,000 ns, the base is
// 999,600. It holds steady while both advance together and shifts when the wall clock is stepped.
std::int64_t base_of(ClockDisagreement::Reading r) {
  return r.wall_ms - static_cast<std::int64_t>(r.monotonic_ns / 1'000'000);
}

// Whether two bases are of one setting of the wall clock.
bool same_setting(std::int64_t a, std::int64_t b) {
  return (a > b ? a - b : b - a) <= ClockDisagreement::kStepToleranceMs;
}

}  // namespace

std::optional<ClockDisagreement::Direction> ClockDisagreement::observe(const std::string& peer, bool vouched,
                                                                       std::int64_t age_ms, std::int64_t window_ms,
                                                                       Reading now) {
  if (!vouched) {
    heard_.erase(peer);
    return verdict(now);
  }
  std::optional<Direction> off;
  if (age_ms > window_ms) off = Direction::Ahead;
  if (age_ms < -window_ms) off = Direction::Behind;
  const std::int64_t base = base_of(now);
  auto it = heard_.find(peer);
  if (it == heard_.end()) {
    if (heard_.size() >= kMaxPeers)
      heard_.erase(std::min_element(heard_.begin(), heard_.end(), [](const auto& a, const auto& b) {
        return a.second.heard_ns < b.second.heard_ns;
      }));
    it = heard_.emplace(peer, Heard{off, now.monotonic_ns, now.monotonic_ns, base}).first;
  }
  Heard& h = it->second;
  // A new direction or a stepped wall clock restarts the settling time.
  if (h.off != off || !same_setting(base, h.base_ms)) h.since_ns = now.monotonic_ns;
  h.off = off;
  h.heard_ns = now.monotonic_ns;
  h.base_ms = base;
  return verdict(now);
}

std::optional<ClockDisagreement::Direction> ClockDisagreement::verdict(Reading now) const {
  const std::int64_t base = base_of(now);
  std::size_t heard = 0, ahead = 0, behind = 0;
  for (const auto& [peer, h] : heard_) {
    if (!same_setting(base, h.base_ms)) continue;
    // Counted before the settling test, so peers that agree or are still settling weigh against a
    // majority.
    ++heard;
    if (!h.off || now.monotonic_ns < h.since_ns || now.monotonic_ns - h.since_ns < kSettleNs) continue;
    ++(*h.off == Direction::Ahead ? ahead : behind);
  }
  // Two ahead out of three heard pass, as 4 > 3; two out of four do not.
  for (const auto& [way, settled] : {std::pair{Direction::Ahead, ahead}, std::pair{Direction::Behind, behind}})
    if (settled >= kPeersNeeded && 2 * settled > heard) return way;
  return std::nullopt;
}

}  // namespace kestrane::protocol
