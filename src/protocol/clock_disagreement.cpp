#include "protocol/clock_disagreement.h"

#include <algorithm>

namespace kestrane::protocol {

std::optional<ClockDisagreement::Direction> ClockDisagreement::observe(const std::string& peer, std::int64_t age_ms,
                                                                       std::int64_t window_ms) {
  if (age_ms >= -window_ms && age_ms <= window_ms) {
    off_.erase(peer);
    return std::nullopt;
  }
  const Direction way = age_ms > window_ms ? Direction::Ahead : Direction::Behind;
  if (!off_.contains(peer) && off_.size() >= kMaxPeers) off_.clear();
  off_.insert_or_assign(peer, way);
  const auto agreeing = static_cast<std::size_t>(
      std::count_if(off_.begin(), off_.end(), [&](const auto& entry) { return entry.second == way; }));
  if (agreeing < kPeersNeeded) return std::nullopt;
  return way;
}

}  // namespace kestrane::protocol
