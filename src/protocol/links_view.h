#pragma once

// The links as a module sees them: which transports are up and which reach
// a peer, the mesh neighbours and a send to one of them as the frame is,
// the Internet relay's availability, the battery reading, and the per-peer
// facts the transports keep (wire frame version, Nostr keys). Over the
// transport registry and the transport sender, which outlive the view.
// Runs under the handle's inner lock.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "core/transport_type.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/transport_sender.h"
#include "protocol_api/transport/transport_registry.h"

namespace kestrane::protocol {

class LinksView {
 public:
  LinksView(TransportRegistry& transports, TransportSender& sender) : transports_(transports), sender_(sender) {}
  LinksView(const LinksView&) = delete;
  LinksView& operator=(const LinksView&) = delete;

  // Some registered transport is Available; with `mesh_only`, BLE or Wi-Fi Direct.
  bool any_transport_available(bool mesh_only = false) const;
  // Available transports (mesh links included).
  std::vector<core::TransportType> available_carriers() const;
  // Those of them that reach `peer` now: a mesh link only when it is
  // connected to the peer.
  std::vector<core::TransportType> carriers_reaching(const std::string& peer) const;
  std::optional<core::TransportType> last_used_transport() const;
  bool linked_over_wifi_direct(const std::string& peer) const;
  // The Internet transport is registered and Available.
  bool internet_relay_available() const;
  // The mesh link neighbours (Wi-Fi Direct first, then BLE), and how many.
  std::vector<LinkNeighbor> mesh_link_peers() const;
  std::size_t mesh_link_peer_count() const;
  // Sends the frame to one neighbour over its mesh link, as it is: no
  // signature, seen-set claim or retry. The kind that carried it.
  std::expected<core::TransportType, ProtocolError> send_to_link_peer(const std::string& peer,
                                                                      const core::Message& message);
  // The host's last battery reading.
  BatteryReading battery_reading() const;
  // Whether the peer's last key package announced wire frame version 1.
  void set_wire_v1_peer(const std::string& peer, bool supported);
  // The Nostr key the peer's key package announced, or none to forget it;
  // and the one this install's own key packages announce (none without a
  // Nostr transport).
  void set_nostr_peer_key(const std::string& peer, const std::optional<std::string>& key);
  std::optional<std::string> nostr_public_key() const;

 private:
  TransportRegistry& transports_;
  TransportSender& sender_;
};

}  // namespace kestrane::protocol
