#include "protocol/services.h"

#include "protocol/protocol_core.h"

namespace kestrane::protocol {

bool SendServices::has_outbox_entry(ProtocolCore& core, const MessageId& id) {
  if (core.tables().connection_requests.contains(core::display_message_id(id))) return false;
  return core.tables().outbox.contains(id);
}

std::optional<OutboxEntry> SendServices::abort_media_transfer_for_message(ProtocolCore& core, const MessageId& id,
                                                                          std::string_view) {
  CoreTables& t = core.tables();
  t.message_transfers.erase(id);
  t.handoff_cooldowns.erase(id);
  core.retries().remove(core::display_message_id(id));
  core.acks().remove(id);
  std::optional<OutboxEntry> removed;
  if (auto it = t.outbox.find(id); it != t.outbox.end()) {
    removed = std::move(it->second);
    t.outbox.erase(it);
  } else if (auto c = t.chunk_outbox.find(id); c != t.chunk_outbox.end()) {
    removed = std::move(c->second);
    t.chunk_outbox.erase(c);
  }
  if (removed && removed->last_transport) core.transports().record_link_failure(*removed->last_transport);
  return removed;
}

void RelayServices::hold_unrouted_ack(ProtocolCore& core, core::Message ack, TransportType inbound,
                                      std::uint64_t first_held_ns) {
  auto& held = core.tables().held_acks;
  held.push_back(HeldAck{std::move(ack), inbound, first_held_ns});
  while (held.size() > kHeldAckCapacity) held.pop_front();
}

void GroupServices::evict_known_peer(ProtocolCore& core, const std::string& peer) { core.tables().known_peers.erase(peer); }

void PersistenceServices::clear_media_descriptor(ProtocolCore& core, const std::string& file_id) {
  core.tables().media_descriptors.erase(file_id);
}

}  // namespace kestrane::protocol
