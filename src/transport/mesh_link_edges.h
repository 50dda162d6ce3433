#pragma once

// The edges of the mesh links the host reports, BLE and Wi-Fi Direct: a
// peer coming into reach on a link, a peer out of reach of every mesh link,
// and the Wi-Fi Direct link itself rising from no peer or falling back to
// none. The rules take the reports to the link's transport and answer the
// edges in the order they are raised; the caller hands them to the core.
//
// The host-fed transports are built again when MLS initialisation sets the
// identity, so what the host reported of the links (the BLE peers, the
// Wi-Fi Direct link's state) is kept here rather than in them. Used under
// the handle's inner lock.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol_api/event/transport_events.h"
#include "transport/ble_transport.h"
#include "transport/wifi_direct_transport.h"

namespace kestrane::transport {

inline constexpr const char* kBleLinkLabel = "BLE";
inline constexpr const char* kWifiDirectLinkLabel = "WiFiDirect";

struct LinkEdge {
  enum class Kind : std::uint8_t {
    InReach,     // `peer` showed itself on the link named `label`
    OutOfReach,  // `peer` is on no mesh link now
    Switched,    // the Wi-Fi Direct link rose or fell: `switched`
  };
  Kind kind = Kind::InReach;
  std::string peer;
  const char* label = nullptr;
  std::optional<std::int16_t> rssi;
  std::optional<protocol::event::TransportSwitched> switched;
};
using LinkEdges = std::vector<LinkEdge>;

// The mesh transports a report reaches; either may be absent (switched off).
struct MeshLinks {
  BleTransport* ble = nullptr;
  WifiDirectTransport* wifi_direct = nullptr;
};

class MeshLinkEdges {
 public:
  // A peer is noted only while fewer than the transport's bound are kept
  // (a peer already kept is always noted again).
  LinkEdges ble_peer_discovered(const MeshLinks& links, const std::string& peer, std::int16_t rssi);
  // Out of reach only when it was there and no Wi-Fi Direct stream has it.
  LinkEdges ble_peer_lost(const MeshLinks& links, const std::string& peer);
  // Unavailable: every peer noted is forgotten, and those no Wi-Fi Direct
  // stream has are out of reach.
  LinkEdges ble_status_changed(const MeshLinks& links, bool available);
  std::uint32_t ble_peer_count() const { return static_cast<std::uint32_t>(ble_peers_.size()); }

  // A peer whose stream the table refused is not in reach.
  LinkEdges wifi_direct_peer_connected(const MeshLinks& links, const std::string& peer);
  // Out of reach only when its stream was there and BLE does not have it.
  LinkEdges wifi_direct_peer_disconnected(const MeshLinks& links, const std::string& peer);
  // The link going down with peers connected: its edge, then each peer no
  // BLE report has is out of reach.
  LinkEdges wifi_direct_status_changed(const MeshLinks& links, bool connected);
  // The host's last word on the Wi-Fi Direct link (false before any).
  bool wifi_direct_connected() const { return wifi_direct_connected_; }

 private:
  std::set<std::string> ble_peers_;
  bool wifi_direct_connected_ = false;
};

}  // namespace kestrane::transport
