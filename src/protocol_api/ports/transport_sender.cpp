/*
 * Builds the error for a neighbour that no mesh link could reach, and gives senders without
 * neighbour delivery a default that fails with it.
 */
#include "protocol_api/ports/transport_sender.h"

namespace kestrane::protocol {

ProtocolError link_unreachable_error(const std::string& peer, const std::optional<std::string>& last_error) {
  std::string detail = "no mesh transport holds a link to " + peer;
  // For peer "bob" and last error "timed out" the text ends in "a link to bob (timed out)".
  if (last_error) detail += " (" + *last_error + ")";
  return ProtocolError(TransportError(TransportError::Kind::PeerNotReachable, std::move(detail)));
}

std::expected<core::TransportType, ProtocolError> TransportSender::send_to_link_peer(const std::string& peer,
                                                                                    const core::Message&) {
  return std::unexpected(link_unreachable_error(peer, std::nullopt));
}

}  // namespace kestrane::protocol
