/*
 * Turns what happens to a peer on the links into updates of the shared owners and then into an
 * edge for every module. Discovery marks the peer seen, flushes its outbox and raises Discovered;
 * loss evicts it and raises Lost; a confirmed session only raises Confirmed. The owners are
 * updated before the modules hear of it, so a handler sees the new state.
 */
#include "protocol/peer_edges.h"

#include <algorithm>

#include "base/log.h"
#include "protocol_api/ports/mesh_carrier.h"
#include "protocol_api/sealer.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kPeerEdgesSessionTarget = "kestrane::protocol::session";
constexpr std::size_t kKnownPeersCapacity = 1'000;

}  // namespace

PeerEdges::PeerEdges(EdgeLinks links)
    : env_(links.env),
      installation_(links.installation),
      peers_(links.peers),
      events_(links.events),
      send_road_(links.send_road),
      inbound_(links.inbound),
      transports_(links.transports),
      modules_(links.modules) {}

void PeerEdges::fan_out(PeerEdge edge, const std::string& peer) {
  for (const auto& module : modules_.modules()) module->peer_edge(edge, peer);
}

void PeerEdges::neighbor_discovered(const std::string& peer_id, std::optional<TransportType> hint) {
  if (peer_id == installation_.local_user_id()) return;
  if (peers_.is_blocked(peer_id)) {
    KLOG_DEBUG(kPeerEdgesSessionTarget, "Ignoring neighbor discovery for blocked user", {"peer_id", peer_id});
    return;
  }
  const std::uint64_t now = env_.monotonic_ns();
  const auto& known = peers_.known_peers();
  // Only a peer not yet known can cause an eviction: at 1,000 entries one goes, and mark_seen
  // brings the count back to 1,000.
  if (!known.contains(peer_id) && known.size() >= kKnownPeersCapacity) {
    auto oldest = std::min_element(known.begin(), known.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string evicted = oldest->first;
    KLOG_DEBUG(kPeerEdgesSessionTarget, "Known peers at capacity, evicting least-recently-seen", {"peer_id", peer_id},
               {"evicted", evicted}, {"capacity", std::to_string(kKnownPeersCapacity)});
    // Goes through the full eviction, not the directory's alone, so the sealer and the mesh
    // carrier forget the peer too. No Lost edge is raised for it.
    evict_known_peer(evicted);
  }
  peers_.mark_seen(peer_id, now);
  send_road_.flush_outbox_for_peer(peer_id, hint);
  fan_out(PeerEdge::Discovered, peer_id);
}

void PeerEdges::peer_lost(const std::string& peer_id) {
  evict_known_peer(peer_id);
  fan_out(PeerEdge::Lost, peer_id);
}

// Shared by loss and by eviction at capacity, so that both clear the same three places. The sealer
// and the carrier may be absent; the directory entry goes either way.
void PeerEdges::evict_known_peer(const std::string& peer) {
  if (Sealer* sessions = modules_.sealer()) sessions->forget_key_package_sent(peer);
  peers_.evict_known_peer(peer);
  if (MeshCarrier* carrier = modules_.mesh_carrier()) carrier->forget_neighbor(peer);
}

void PeerEdges::session_confirmed(const std::string& peer) { fan_out(PeerEdge::Confirmed, peer); }

}  // namespace kestrane::protocol
