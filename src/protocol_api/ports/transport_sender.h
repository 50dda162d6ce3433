#pragma once

#include <expected>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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
  // The peer's key package did (true) or did not (false) announce wire
  // frame version 1: frames to it go out in the compact wire form or as JSON.
  virtual void set_wire_v1_peer(const std::string& peer, bool supported) = 0;
  // The next inbound message of any transport, with the kind it arrived on.
  virtual std::optional<std::pair<core::TransportType, core::Message>> receive_next() = 0;
  // The kind is registered and Available, and (for BLE and Wi-Fi Direct) the
  // peer is among its connected peers.
  virtual bool can_answer_via(core::TransportType kind, const std::string& peer) const = 0;
  // Registered transports other than BLE and Wi-Fi Direct that are Available.
  virtual std::vector<core::TransportType> available_carrier_kinds() const = 0;
  // The kind when it is Available now, else nothing.
  virtual std::optional<core::TransportType> available_hint(std::optional<core::TransportType> kind) const = 0;
  // The peers connected over the mesh links (Wi-Fi Direct, then BLE), each once.
  virtual std::vector<std::string> mesh_link_peer_ids() const { return {}; }
  // How many those are.
  virtual std::size_t mesh_link_peer_count() const { return mesh_link_peer_ids().size(); }
};

}  // namespace kestrane::protocol
