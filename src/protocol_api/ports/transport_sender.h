#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "core/transport_type.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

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
  // The peers connected over the mesh links (Wi-Fi Direct, then BLE), each once.
  virtual std::vector<std::string> mesh_link_peer_ids() const { return {}; }
};

}  // namespace kestrane::protocol
