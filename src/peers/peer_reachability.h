#pragma once

// What the carriers last said about a peer being there: per peer one record
// per carrier kind, from a send verdict or a presence report. A record
// speaks only while fresh; a stale one says nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/transport_type.h"

namespace kestrane::peers {

using core::TransportType;

struct ReachabilityRecord {
  TransportType kind{};
  std::uint64_t made_at_ns = 0;  // monotonic
  bool present = false;
  bool from_presence = false;
};

inline constexpr std::size_t kReachabilityPeerCap = 1'000;
inline constexpr std::uint64_t kPresenceFreshSecs = 300;
inline constexpr std::uint64_t kVerdictFreshSecs = 600;

class PeerReachability {
 public:
  // Records or replaces the peer's record of that kind. A new peer arriving
  // at the cap drops the peers with no fresh record first, then the one
  // recorded longest ago.
  void insert_bounded(const std::string& peer, TransportType kind, bool present, bool from_presence,
                      std::uint64_t now_ns);
  // The peer's record of the kind while it is fresh.
  std::optional<ReachabilityRecord> fresh_record(const std::string& peer, TransportType kind,
                                                 std::uint64_t now_ns) const;
  void forget(const std::string& peer) { records_.erase(peer); }
  std::size_t size() const { return records_.size(); }

  static bool is_fresh(const ReachabilityRecord& r, std::uint64_t now_ns);

 private:
  std::unordered_map<std::string, std::vector<ReachabilityRecord>> records_;
};

}  // namespace kestrane::peers
