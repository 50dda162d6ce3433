#pragma once

#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "core/transport_type.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

// A neighbour connected over a mesh link, with its last signal reading.
struct LinkNeighbor {
  std::string peer_id;
  std::optional<std::int16_t> rssi;
  core::TransportType kind{};

  bool operator==(const LinkNeighbor&) const = default;
};

// No mesh transport took a frame for the neighbour: "no mesh transport holds
// a link to " the peer, and the last transport's failure in parentheses.
ProtocolError link_unreachable_error(const std::string& peer, const std::optional<std::string>& last_error);

// Hands a message to a transport of the registry it works on. The transport
// subsystem implements it: choosing a transport and falling back are its.
class TransportSender {
 public:
  virtual ~TransportSender() = default;
  // Lets the router choose, falls back in order; records the kind used.
  virtual std::expected<void, ProtocolError> send(const core::Message& message) = 0;
  // Sends on that transport only; records the kind used.
  virtual std::expected<void, ProtocolError> send_via(const core::Message& message, core::TransportType kind) = 0;
  // The mesh link (Wi-Fi Direct, then BLE) that is Available and connected to the peer.
  virtual std::optional<core::TransportType> direct_link_transport(const std::string& peer) const = 0;
  // Wi-Fi Direct peers, then BLE peers not already listed.
  virtual std::vector<LinkNeighbor> mesh_link_peers() const { return {}; }
  // Sends to that neighbour whatever the recipient, over Wi-Fi Direct, then
  // BLE; gives the kind that took it.
  virtual std::expected<core::TransportType, ProtocolError> send_to_link_peer(const std::string& peer,
                                                                             const core::Message& message);
};

}  // namespace kestrane::protocol
