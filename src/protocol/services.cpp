#include "protocol/services.h"

#include "persistence/blocked_user_records.h"
#include "protocol/control_signing.h"
#include "protocol/protocol_core.h"
#include "protocol/relay_admission.h"
#include "protocol/state_restore.h"

namespace kestrane::protocol {

std::optional<OutboxEntry> SendServices::abort_media_transfer_for_message(ProtocolCore& core, const MessageId& id,
                                                                          std::string_view) {
  return core.retire_message(id);
}

void RelayServices::admit_relay_candidate(ProtocolCore& core, const core::Message& message, TransportType arrived_on,
                                          const std::optional<std::string>& transport_peer) {
  protocol::admit_relay_candidate(core, message, arrived_on, transport_peer);
}

std::expected<void, ProtocolError> SessionServices::sign_control_message(ProtocolCore& core, core::Message& message) {
  const std::string recipient = message.recipient.as_str();
  return sign_with_core_identity(core, message,
                                 recipient == core.local_user_id() || core.peers().announces_ctrl_v2(recipient));
}

std::optional<std::vector<core::PendingMessage>> SessionServices::take_pending_session_messages(ProtocolCore& core,
                                                                                               const std::string& peer) {
  return core.outbox().take_session_queue(peer);
}

// The block goes through the persist gate; the unblock deletes directly.
std::expected<void, ProtocolError> PersistenceServices::persist_blocked_user(ProtocolCore& core,
                                                                            const std::string& user_id, bool blocked) {
  if (!core.protocol_state_store()) return {};
  const persistence::PersistContext ctx = persist_context(core);
  return blocked ? persistence::persist_blocked_user(ctx, user_id) : persistence::clear_blocked_user(ctx, user_id);
}

}  // namespace kestrane::protocol
