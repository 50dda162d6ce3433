// What the session layer asks of the core beyond its hooks: reachability
// marks from presence and verdicts, whether a link is up, the outbox's
// recipients and the retirement of its session frames.

#include <set>

#include "protocol/protocol_core.h"

namespace kestrane::protocol {

void ProtocolCore::note_peer_reachability(const std::string& peer, TransportType kind, bool present,
                                          bool from_presence) {
  peers_.note_reachability(peer, kind, present, from_presence, env_->monotonic_ns());
}

bool ProtocolCore::any_transport_available(bool mesh_only) const {
  for (TransportType kind : transports_.active_transports()) {
    if (mesh_only && kind != TransportType::Ble && kind != TransportType::WifiDirect) continue;
    auto link = transports_.get_transport(kind);
    if (link && link->status() == TransportStatus::Available) return true;
  }
  return false;
}

std::vector<std::string> ProtocolCore::outbox_recipients_not_in_flight() const {
  std::vector<std::string> list;
  std::set<std::string, std::less<>> seen;
  for (const auto& [id, entry] : send_road_.outbox().outbox()) {
    if (send_road_.acks().is_pending(id)) continue;
    std::string recipient = entry.message.recipient.as_str();
    if (seen.insert(recipient).second) list.push_back(std::move(recipient));
  }
  return list;
}

void ProtocolCore::retire_outbox_messages(const std::string& peer, std::string_view marker) {
  std::vector<MessageId> doomed;
  for (const auto& [id, entry] : send_road_.outbox().outbox()) {
    if (entry.message.recipient.as_str() == peer && entry.message.content.starts_with(marker)) doomed.push_back(id);
  }
  for (const MessageId& id : doomed) (void)retire_message(id);
}

}  // namespace kestrane::protocol
