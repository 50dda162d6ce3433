#include "protocol/services.h"

#include "persistence/blocked_user_records.h"
#include "protocol/pending_decrypt.h"
#include "protocol/protocol_core.h"
#include "protocol/relay_admission.h"
#include "protocol/state_restore.h"

namespace kestrane::protocol {

std::optional<OutboxEntry> SendServices::abort_media_transfer_for_message(ProtocolCore& core, const MessageId& id,
                                                                          std::string_view) {
  return core.retire_message(id);
}

std::size_t SessionServices::purge_pending_decrypt_for_peer(ProtocolCore& core, const std::string& peer) {
  return protocol::purge_pending_decrypt_for_peer(core, peer);
}

void SessionServices::drain_pending_decrypt(ProtocolCore& core, const std::string& peer) {
  protocol::drain_pending_decrypt(core, peer);
}

void RelayServices::admit_relay_candidate(ProtocolCore& core, const core::Message& message, TransportType arrived_on,
                                          const std::optional<std::string>& transport_peer) {
  protocol::admit_relay_candidate(core, message, arrived_on, transport_peer);
}

// The block goes through the persist gate; the unblock deletes directly.
std::expected<void, ProtocolError> PersistenceServices::persist_blocked_user(ProtocolCore& core,
                                                                            const std::string& user_id, bool blocked) {
  if (!core.protocol_state_store()) return {};
  const persistence::PersistContext ctx = persist_context(core);
  return blocked ? persistence::persist_blocked_user(ctx, user_id) : persistence::clear_blocked_user(ctx, user_id);
}

}  // namespace kestrane::protocol
