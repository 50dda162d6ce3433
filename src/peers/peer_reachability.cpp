/*
 * Stores one reachability record per peer and carrier kind, and gives it back only while it is
 * fresh. Stale records are not removed by reading; they go when a new peer arrives at the cap, or
 * are overwritten by a newer record of the same kind.
 */
#include "peers/peer_reachability.h"

#include <algorithm>

namespace kestrane::peers {

bool PeerReachability::is_fresh(const ReachabilityRecord& r, std::uint64_t now_ns) {
  // Whole seconds, rounded down: a presence report aged 299.9 s counts as 299 and is fresh, at 300
  // s it is stale.
  const std::uint64_t age_secs = now_ns > r.made_at_ns ? (now_ns - r.made_at_ns) / 1'000'000'000ull : 0;
  return age_secs < (r.from_presence ? kPresenceFreshSecs : kVerdictFreshSecs);
}

void PeerReachability::insert_bounded(const std::string& peer, TransportType kind, bool present, bool from_presence,
                                      std::uint64_t now_ns) {
  if (!records_.contains(peer) && records_.size() >= kReachabilityPeerCap) {
    std::erase_if(records_, [&](const auto& p) {
      return std::none_of(p.second.begin(), p.second.end(), [&](const auto& r) { return is_fresh(r, now_ns); });
    });
    if (records_.size() >= kReachabilityPeerCap) {
      // A peer is as old as its newest record: with A at {10, 90} and B at {50}, B is dropped.
      auto newest = [](const std::vector<ReachabilityRecord>& rs) {
        std::uint64_t t = 0;
        for (const auto& r : rs) t = std::max(t, r.made_at_ns);
        return t;
      };
      auto oldest = std::min_element(records_.begin(), records_.end(),
                                     [&](const auto& a, const auto& b) { return newest(a.second) < newest(b.second); });
      if (oldest != records_.end()) records_.erase(oldest);
    }
  }
  // This creates the new peer's empty list, so it must follow the eviction, whose none_of test
  // would drop an empty list.
  std::vector<ReachabilityRecord>& rs = records_[peer];
  const ReachabilityRecord record{kind, now_ns, present, from_presence};
  for (auto& r : rs)
    if (r.kind == kind) {
      r = record;
      return;
    }
  rs.push_back(record);
}

std::optional<ReachabilityRecord> PeerReachability::fresh_record(const std::string& peer, TransportType kind,
                                                                 std::uint64_t now_ns) const {
  auto it = records_.find(peer);
  if (it == records_.end()) return std::nullopt;
  for (const auto& r : it->second)
    if (r.kind == kind && is_fresh(r, now_ns)) return r;
  return std::nullopt;
}

}  // namespace kestrane::peers
