#include "protocol/clock_disagreement.h"

namespace kestrane::protocol {

std::optional<ClockDisagreement::Direction> ClockDisagreement::observe(const std::string& peer, std::int64_t age_ms,
                                                                       std::int64_t window_ms, std::uint64_t now_ns) {
  if (age_ms >= -window_ms && age_ms <= window_ms) {
    off_.erase(peer);
    return std::nullopt;
  }
  const Direction way = age_ms > window_ms ? Direction::Ahead : Direction::Behind;
  auto it = off_.find(peer);
  if (it == off_.end() || it->second.way != way) {
    if (it == off_.end() && off_.size() >= kMaxPeers) off_.clear();
    off_.insert_or_assign(peer, Off{way, now_ns});
  }
  std::size_t settled = 0;
  for (const auto& [name, off] : off_)
    if (off.way == way && now_ns >= off.since_ns && now_ns - off.since_ns >= kSettleNs) ++settled;
  if (settled < kPeersNeeded) return std::nullopt;
  return way;
}

}  // namespace kestrane::protocol
