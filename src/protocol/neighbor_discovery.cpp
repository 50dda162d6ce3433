// What the core does when a neighbour shows itself on a link, and the
// carrier capabilities the Reticulum gateway reports.

#include <algorithm>

#include "base/log.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kSessionTarget = "kestrane::protocol::session";
constexpr std::size_t kKnownPeersCapacity = 1'000;
constexpr std::size_t kMaxCapabilityBytes = 128;
constexpr std::size_t kMaxCapabilities = 64;

}  // namespace

// The local user and blocked peers leave before any state changes. For others the peer is marked
// seen first, so the flush and the modules' Discovered handlers already find it known.
void ProtocolCore::handle_neighbor_discovered(const std::string& peer_id, std::optional<TransportType> hint) {
  if (peer_id == local_user_id_) return;
  if (peers_.is_blocked(peer_id)) {
    KLOG_DEBUG(kSessionTarget, "Ignoring neighbor discovery for blocked user", {"peer_id", peer_id});
    return;
  }
  const std::uint64_t now = env_->monotonic_ns();
  const auto& known = peers_.known_peers();
  // A known peer only gets a new time and never pushes another out. A new one arriving at 1,000
  // entries makes room first, so the count returns to 1,000.
  if (!known.contains(peer_id) && known.size() >= kKnownPeersCapacity) {
    // The map's value is the last-seen time, so the smallest is the oldest. At capacity the map is
    // not empty, so the result can be dereferenced.
    auto oldest = std::min_element(known.begin(), known.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    // Copied because the eviction removes the entry that `oldest` points to.
    const std::string evicted = oldest->first;
    KLOG_DEBUG(kSessionTarget, "Known peers at capacity, evicting least-recently-seen", {"peer_id", peer_id},
               {"evicted", evicted}, {"capacity", std::to_string(kKnownPeersCapacity)});
    peers_.evict_known_peer(evicted);
  }
  peers_.mark_seen(peer_id, now);
  flush_outbox_for_peer(peer_id, hint);
  fan_out_peer_edge(PeerEdge::Discovered, peer_id);
}

// Replaces the whole set instead of adding to it, so an empty list clears it.
void ProtocolCore::set_gateway_capabilities(const std::vector<std::string>& names) {
  std::set<std::string> next;
  std::size_t taken = 0;
  for (const std::string& name : names) {
    // Counts accepted names, repeats included: 64 copies of one name use up the limit and leave
    // one entry. Empty names and those of 129 bytes or more are skipped without counting.
    if (taken == kMaxCapabilities) break;
    if (name.empty() || name.size() > kMaxCapabilityBytes) continue;
    next.insert(name);
    ++taken;
  }
  KLOG_DEBUG(kProtocolTarget, "Gateway capabilities updated", {"count", std::to_string(next.size())});
  gateway_capabilities_ = std::move(next);
}

void ProtocolCore::clear_gateway_capabilities() {
  if (gateway_capabilities_.empty()) return;
  KLOG_DEBUG(kProtocolTarget, "Gateway capabilities cleared on carrier drop");
  gateway_capabilities_.clear();
}

}  // namespace kestrane::protocol
