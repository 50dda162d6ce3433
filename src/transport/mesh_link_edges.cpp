/*
 * Turns host reports about BLE and Wi-Fi Direct peers into edges for the core. Each handler first
 * brings its own record and the link's transport up to date, then works out what changed. Before a
 * peer is called out of reach the other link is consulted, so a peer seen on both is lost when the
 * second one drops it. Wi-Fi Direct changes are found by comparing the transport's peers before
 * and after the update.
 */
#include "transport/mesh_link_edges.h"
#include "protocol_api/event/transport_events.h"

#include <utility>

namespace kestrane::transport {
namespace {

constexpr const char* kWifiDirectUp = "Connected to a Wi-Fi Direct peer";
constexpr const char* kWifiDirectDown = "No Wi-Fi Direct peer is connected";

LinkEdge in_reach(const std::string& peer, const char* label, std::optional<std::int16_t> rssi) {
  return LinkEdge{LinkEdge::Kind::InReach, peer, label, rssi, std::nullopt};
}

LinkEdge out_of_reach(const std::string& peer) {
  return LinkEdge{LinkEdge::Kind::OutOfReach, peer, nullptr, std::nullopt, std::nullopt};
}

// The Wi-Fi Direct link's edge, by its count of connected peers.
void wifi_direct_switch(LinkEdges& edges, std::size_t before, std::size_t after) {
  // An edge is raised just when the count crosses zero: 0 to 1 is a rise, 2 to 0 a fall, and 1 to
  // 2 or 2 to 1 gives nothing.
  std::optional<protocol::event::TransportSwitched> switched;
  if (before == 0 && after > 0)
    switched = protocol::event::TransportSwitched{std::nullopt, kWifiDirectLinkLabel, kWifiDirectUp};
  else if (before > 0 && after == 0)
    switched = protocol::event::TransportSwitched{kWifiDirectLinkLabel, "None", kWifiDirectDown};
  if (switched) edges.push_back(LinkEdge{LinkEdge::Kind::Switched, {}, nullptr, std::nullopt, std::move(switched)});
}

// An absent Wi-Fi Direct transport counts as not having the peer, so BLE alone then decides.
bool on_wifi_direct(const MeshLinks& links, const std::string& peer) {
  return links.wifi_direct != nullptr && links.wifi_direct->has_link_peer(peer);
}

}  // namespace

LinkEdges MeshLinkEdges::ble_peer_discovered(const MeshLinks& links, const std::string& peer, std::int16_t rssi) {
  // The same bound as the transport's table: a newcomer past it is no neighbour of this link.
  if (ble_peers_.size() >= kMaxBlePeers && !ble_peers_.contains(peer)) return {};
  ble_peers_.insert(peer);
  if (links.ble != nullptr) (void)links.ble->peer_discovered(BlePeer{peer, rssi});
  // Raised for a peer already noted as well, so a repeated discovery carries its new signal
  // strength to the caller.
  return {in_reach(peer, kBleLinkLabel, rssi)};
}

LinkEdges MeshLinkEdges::ble_peer_lost(const MeshLinks& links, const std::string& peer) {
  const bool was_there = ble_peers_.erase(peer) > 0;
  // Passed on even if the peer was not noted here; `was_there` affects just the edge.
  if (links.ble != nullptr) links.ble->peer_lost(peer);
  if (!was_there || on_wifi_direct(links, peer)) return {};
  return {out_of_reach(peer)};
}

LinkEdges MeshLinkEdges::ble_status_changed(const MeshLinks& links, bool available) {
  if (links.ble != nullptr)
    links.ble->set_status(available ? TransportStatus::Available : TransportStatus::Unavailable);
  if (available) return {};
  LinkEdges edges;
  // The set is emptied before the loop starts, and the old contents live until it ends. Peers on
  // Wi-Fi Direct are forgotten here too but raise no edge.
  for (const std::string& peer : std::exchange(ble_peers_, {}))
    if (!on_wifi_direct(links, peer)) edges.push_back(out_of_reach(peer));
  return edges;
}

LinkEdges MeshLinkEdges::wifi_direct_peer_connected(const MeshLinks& links, const std::string& peer) {
  std::size_t before = 0, after = 0;
  // Stays true when there is no transport to refuse the peer: both counts are then 0, so no switch
  // is raised, but the peer is still reported in reach.
  bool kept = true;
  if (WifiDirectTransport* wifi = links.wifi_direct) {
    before = wifi->link_peer_count();
    kept = wifi->update_peer(peer);
    after = wifi->link_peer_count();
  }
  LinkEdges edges;
  // Comes before the peer's own edge, so the caller learns that the link rose before hearing of
  // its first peer.
  wifi_direct_switch(edges, before, after);
  // A peer the full stream table refused is no neighbour of this link.
  if (kept) edges.push_back(in_reach(peer, kWifiDirectLinkLabel, std::nullopt));
  return edges;
}

LinkEdges MeshLinkEdges::wifi_direct_peer_disconnected(const MeshLinks& links, const std::string& peer) {
  std::size_t before = 0, after = 0;
  // Without a transport this stays false and the report yields no edges, unlike a connect report.
  bool removed = false;
  if (WifiDirectTransport* wifi = links.wifi_direct) {
    before = wifi->link_peer_count();
    removed = wifi->remove_peer(peer);
    after = wifi->link_peer_count();
  }
  LinkEdges edges;
  wifi_direct_switch(edges, before, after);
  if (removed && !ble_peers_.contains(peer)) edges.push_back(out_of_reach(peer));
  return edges;
}

LinkEdges MeshLinkEdges::wifi_direct_status_changed(const MeshLinks& links, bool connected) {
  wifi_direct_connected_ = connected;
  std::vector<LinkPeer> earlier;
  std::size_t later = 0;
  if (WifiDirectTransport* wifi = links.wifi_direct) {
    // Taken before set_status, because peers dropped by the status change could no longer be
    // listed afterwards.
    earlier = wifi->connected_peers();
    wifi->set_status(connected ? TransportStatus::Available : TransportStatus::Disconnected);
    later = wifi->link_peer_count();
  }
  LinkEdges edges;
  wifi_direct_switch(edges, earlier.size(), later);
  // Peers are reported lost just when none remain. If two were connected and one is also on BLE,
  // the result is the fall of the link, then one out-of-reach edge.
  if (later == 0)
    for (const LinkPeer& p : earlier)
      if (!ble_peers_.contains(p.peer_id)) edges.push_back(out_of_reach(p.peer_id));
  return edges;
}

}  // namespace kestrane::transport
