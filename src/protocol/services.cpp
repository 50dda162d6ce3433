/*
 * Connects the core's service hooks to the code that does the work: most bodies are a single call
 * on the core or to a free function in this namespace. Nothing is stored here; each function is
 * handed the core and reaches its queues, deduplicator and stores through it. Without a store the
 * two persistence writes answer differently: blocking a user reports success, saving the seen set
 * reports false.
 */
#include "protocol/services.h"

#include <algorithm>

#include "persistence/blocked_user_records.h"
#include "persistence/queue_entry_clearing.h"
#include "persistence/single_value_records.h"
#include "protocol/control_signing.h"
#include "protocol/pending_decrypt.h"
#include "protocol/protocol_core.h"
#include "protocol/relay_admission.h"
#include "protocol/state_restore.h"
#include "reliability/deduplicator.h"

namespace kestrane::protocol {

std::optional<OutboxEntry> SendServices::abort_media_transfer_for_message(ProtocolCore& core, const MessageId& id,
                                                                          std::string_view) {
  // The text argument is unnamed and unused, so whatever the caller passes there goes no further.
  return core.retire_message(id);
}

std::size_t SessionServices::purge_pending_decrypt_for_peer(ProtocolCore& core, const std::string& peer) {
  // The namespace qualifier is needed: inside the class the bare name finds this method first,
  // whose parameters are the same, and the call would recurse without end.
  return protocol::purge_pending_decrypt_for_peer(core, peer);
}

void SessionServices::drain_pending_decrypt(ProtocolCore& core, const std::string& peer) {
  protocol::drain_pending_decrypt(core, peer);
}

void RelayServices::admit_relay_candidate(ProtocolCore& core, const core::Message& message, TransportType arrived_on,
                                          const std::optional<std::string>& transport_peer) {
  core.admit_relay_candidate(message, arrived_on, transport_peer);
}

std::expected<void, ProtocolError> SessionServices::sign_control_message(ProtocolCore& core, core::Message& message) {
  const std::string recipient = message.recipient.as_str();
  // The last argument is true for a message to ourselves or to a peer that announces ctrl v2; the
  // local case is tested first, so the peer directory is not consulted for it.
  return sign_with_core_identity(core, message,
                                 recipient == core.local_user_id() || core.peers().announces_ctrl_v2(recipient));
}

std::optional<std::vector<core::PendingMessage>> SessionServices::take_pending_session_messages(ProtocolCore& core,
                                                                                               const std::string& peer) {
  std::vector<core::PendingMessage> taken = core.pending_session_queues().take(peer);
  // Nothing queued becomes nullopt, so a caller that gets a vector can count on at least one
  // message.
  if (taken.empty()) return std::nullopt;
  return taken;
}

// The block goes through the persist gate; the unblock deletes directly.
std::expected<void, ProtocolError> PersistenceServices::persist_blocked_user(ProtocolCore& core,
                                                                            const std::string& user_id, bool blocked) {
  // Without a store this is success, not an error: the caller cannot tell that nothing was
  // written.
  if (!core.protocol_state_store()) return {};
  const persistence::PersistContext ctx = persist_context(core);
  return blocked ? persistence::persist_blocked_user(ctx, user_id) : persistence::clear_blocked_user(ctx, user_id);
}

void PersistenceServices::clear_pending_message_entry(ProtocolCore& core, const MessageId& id) {
  core.pending_session_queues().clear_record(id);
}

// Only the handle's deduplicator exports its ids; in Bloom mode, or with a
// stand-in, the record is written empty.
bool PersistenceServices::persist_dedup_seen_set(ProtocolCore& core) {
  if (!core.state_store()) return false;
  std::vector<persistence::DedupSeenEntry> entries;
  if (const auto* dedup = dynamic_cast<const reliability::Deduplicator*>(&core.dedup())) {
    // Times below zero are raised to 0 before the unsigned cast: -5 is stored as 0, where a bare
    // cast would give 18446744073709551611.
    for (auto& seen : dedup->export_seen_ids(persistence::kDedupSeenExportLimit))
      entries.push_back({std::move(seen.id), static_cast<std::uint64_t>(std::max<std::int64_t>(seen.seen_at_ms, 0))});
  }
  return persistence::store_dedup_seen_set(core.persist_context(), std::move(entries));
}

}  // namespace kestrane::protocol
