/*
 * Answers link questions afresh on each call, with no state of its own beyond two references.
 * Transport status comes from the registry, while whether a peer can be reached comes from the
 * sender. Two calls in a row may therefore disagree if a transport changes status between them.
 * The remaining methods pass straight through to one of the two.
 */
#include "protocol/links_view.h"

namespace kestrane::protocol {

bool LinksView::any_transport_available(bool mesh_only) const {
  for (TransportType kind : transports_.active_transports()) {
    // With mesh_only set, an Available Internet transport is skipped and cannot make the answer
    // true.
    if (mesh_only && kind != TransportType::Ble && kind != TransportType::WifiDirect) continue;
    auto link = transports_.get_transport(kind);
    // A listed kind counts only if its transport can be fetched and its status is Available right
    // now.
    if (link && link->status() == TransportStatus::Available) return true;
  }
  return false;
}

std::vector<core::TransportType> LinksView::available_carriers() const {
  std::vector<core::TransportType> kinds;
  for (core::TransportType kind : transports_.active_transports()) {
    auto t = transports_.get_transport(kind);
    if (t && t->status() == TransportStatus::Available) kinds.push_back(kind);
  }
  return kinds;
}

std::vector<core::TransportType> LinksView::carriers_reaching(const std::string& peer) const {
  std::vector<core::TransportType> kinds;
  // Starting from the available kinds means the sender is not asked about a transport that is
  // down, and the registry's order is kept.
  for (core::TransportType kind : available_carriers())
    if (sender_.can_answer_via(kind, peer)) kinds.push_back(kind);
  return kinds;
}

std::optional<core::TransportType> LinksView::last_used_transport() const { return transports_.last_transport(); }

bool LinksView::linked_over_wifi_direct(const std::string& peer) const {
  // Another kind of direct link, BLE for example, gives false.
  return sender_.direct_link_transport(peer) == core::TransportType::WifiDirect;
}

bool LinksView::internet_relay_available() const {
  auto t = transports_.get_transport(TransportType::Internet);
  return t && t->status() == TransportStatus::Available;
}

std::vector<LinkNeighbor> LinksView::mesh_link_peers() const { return sender_.mesh_link_peers(); }

std::size_t LinksView::mesh_link_peer_count() const { return sender_.mesh_link_peer_count(); }

std::expected<core::TransportType, ProtocolError> LinksView::send_to_link_peer(const std::string& peer,
                                                                               const core::Message& message) {
  return sender_.send_to_link_peer(peer, message);
}

BatteryReading LinksView::battery_reading() const { return transports_.battery_reading(); }

void LinksView::set_wire_v1_peer(const std::string& peer, bool supported) { sender_.set_wire_v1_peer(peer, supported); }

void LinksView::set_nostr_peer_key(const std::string& peer, const std::optional<std::string>& key) {
  transports_.set_nostr_peer_key(peer, key);
}

std::optional<std::string> LinksView::nostr_public_key() const { return transports_.nostr_public_key(); }

}  // namespace kestrane::protocol
