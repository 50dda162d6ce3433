/*
 * Reads the durable protocol state back into its live owners when MLS is initialised.
 * ProtocolCore::restore_protocol_state runs the helpers in a fixed order with one shared persist
 * context, and passes delete pools along so that the families using one pool draw on the same
 * counter. Later steps build on earlier ones: the session restore needs the peer list, and the
 * handover step settles messages that the outbox restore has just admitted. The first error
 * returned ends the run, and what was restored before it stays in place.
 */
#include "protocol/state_restore.h"

#include <fmt/format.h>

#include <limits>

#include "base/log.h"
#include "protocol_api/sealer.h"
#include "core/identifier.h"
#include "mls/mls_manager.h"
#include "persistence/blocked_user_records.h"
#include "persistence/outbox_records.h"
#include "persistence/pending_message_records.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"
#include "persistence/single_value_records.h"
#include "protocol_api/ports/mesh_carrier.h"
#include "protocol/encryption_capability.h"
#include "protocol/media_descriptors.h"
#include "delivery/outbox_persistence.h"
#include "protocol/pending_decrypt.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

using persistence::kStorageLogTarget;
using persistence::PersistContext;

constexpr std::string_view kLamportKeyType = "lamport_clock";

bool not_found(const ProtocolStateError& e) { return e.kind() == ProtocolStateError::Kind::NotFound; }

// Best effort: without a store, on a failed read, or with no record found, the clock is left
// untouched and nothing is reported to the caller.
void restore_lamport_clock(core::MessageFactory& messages, const PersistContext& ctx) {
  if (!ctx.state_store) return;
  auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, kLamportKeyType,
                                                      persistence::kCurrentKeyId, nullptr);
  if (!read) return;
  auto* found = std::get_if<persistence::ReadFound>(&*read);
  if (!found) return;
  if (found->value.size() != 8) {
    KLOG_WARN(kStorageLogTarget, "Corrupted Lamport clock in storage (expected 8 bytes), starting fresh",
              {"len", std::to_string(found->value.size())});
    return;
  }
  std::uint64_t stored = 0;
  // The value is stored little-endian, so the loop starts at the highest byte. Bytes 2C 01
  // followed by six zeros give 0x012C, which is 300.
  for (int i = 7; i >= 0; --i) stored = (stored << 8) | found->value[static_cast<std::size_t>(i)];
  // The clock may have stamped up to 63 values past it before the process
  // ended: it goes on past all of them, so a message made now is never
  // stamped before one made then.
  messages.restore_lamport(stored);
  KLOG_DEBUG(kStorageLogTarget, "Restored Lamport clock from storage", {"clock", std::to_string(messages.lamport_clock())});
}

// A missing store and a NotFound listing both count as an empty list. Another listing error is
// returned and stops the restore, since going on would silently unblock everyone. Single bad
// entries are only skipped.
std::expected<void, ProtocolError> restore_blocked_users(peers::PeerDirectory& peers, const std::string& local_user_id,
                                                         const PersistContext& ctx) {
  if (!ctx.state_store) return {};
  auto listed = ctx.state_store->list_keys(persistence::kBlockedUsersKeyType);
  std::vector<std::string> ids;
  if (listed)
    ids = std::move(*listed);
  else if (!not_found(listed.error()))
    return std::unexpected(ProtocolError::internal("Failed to list blocked users: " + listed.error().display()));
  // Bounds the work on an oversized listing; the tail beyond it is reported after the loop.
  const std::size_t n = std::min(ids.size(), kRestoreListCap);
  std::size_t restored = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = ids[i];
    if (!core::UserId::parse(id)) {
      KLOG_WARN(kStorageLogTarget, "Skipping blocked user entry with invalid user ID", {"user_id", id});
      continue;
    }
    if (id == local_user_id) {
      KLOG_WARN(kStorageLogTarget, "Skipping blocked user entry naming the local user");
      continue;
    }
    // Counts the live directory rather than this loop's progress, so users blocked before the
    // restore use up room under the cap too.
    if (peers.blocked_users().size() >= kBlockedUserCap) {
      KLOG_WARN(kStorageLogTarget,
                fmt::format("Blocked-user store holds more entries than the live cap admits; restoring the first {} "
                            "and ignoring the rest",
                            kBlockedUserCap),
                {"listed", std::to_string(ids.size())}, {"cap", std::to_string(kBlockedUserCap)});
      break;
    }
    // Only users not yet blocked are counted, so a duplicate or an already blocked user does not
    // inflate the logged number.
    if (!peers.is_blocked(id)) ++restored;
    peers.block(id);
  }
  if (ids.size() > kRestoreListCap)
    KLOG_WARN(kStorageLogTarget, "Blocked-user store listed more entries than any legitimate run can produce; ignoring the tail",
              {"listed", std::to_string(ids.size())}, {"cap", std::to_string(kRestoreListCap)});
  KLOG_INFO(kStorageLogTarget, "Restored blocked users from storage", {"count", std::to_string(restored)});
  return {};
}

// The stored one-to-one sessions prove their peers encryption-capable.
std::expected<std::vector<std::string>, ProtocolError> list_session_peers(peers::PeerDirectory& directory,
                                                                          mls::MlsManager& manager) {
  // On an error no peer is marked. On success the list goes back to the caller, which hands it to
  // the session restore.
  auto peers = manager.list_session_peers();
  if (!peers) return std::unexpected(ProtocolError(peers.error()));
  for (const std::string& peer : *peers) directory.mark_encryption_capable(peer);
  return std::move(*peers);
}

// Into the queue that waits for the recipients' sessions, ahead of anything
// queued since.
std::expected<void, ProtocolError> restore_pending_messages(const ProtocolConfig& config, EventRoad& events,
                                                            delivery::PendingSessionQueue& queues,
                                                            const PersistContext& ctx, std::uint64_t& pool) {
  const std::uint64_t lifetime = config.retry.pending_message_max_lifetime_ms;
  // The pool is passed by reference, so deletions made here come off the launch's counter. An
  // error returns before a queue is touched, and the events go out only after the lists are in
  // their queues.
  auto restored = persistence::restore_pending_message_records(ctx, pool, lifetime);
  if (!restored) return std::unexpected(std::move(restored.error()));
  for (auto& [recipient, list] : restored->lists) queues.restore(recipient, std::move(list));
  events.emit_or_defer(std::move(restored->events));
  return {};
}

// Merges stored entries into an outbox that may already hold live ones, then writes back what
// storage lacks. With live ids 1 and 2 and stored ids 2 and 3, entries 2 and 3 are admitted from
// storage and entry 1 is written to it.
std::expected<void, ProtocolError> restore_outbox(const ProtocolConfig& config, EventRoad& events,
                                                  delivery::Outbox& outbox, const PersistContext& ctx,
                                                  std::uint64_t& pool) {
  auto restored = persistence::restore_outbox_records(ctx, pool, config.retry.outbox_max_lifetime_ms);
  if (!restored) return std::unexpected(std::move(restored.error()));
  events.emit_or_defer(std::move(restored->events));
  // Live entries made before initialisation that storage does not know yet.
  std::set<MessageId> stored_ids;
  for (const auto& r : restored->restored) stored_ids.insert(r.message.id);
  // Copied out as records before the admissions below change the outbox.
  std::vector<persistence::OutboxRecord> unstored;
  for (const auto& [id, entry] : outbox.outbox())
    if (!stored_ids.contains(id)) unstored.push_back(delivery::outbox_record_of(entry));
  for (const auto& r : restored->restored) {
    outbox.admit(delivery::outbox_entry_of(r, ctx.env->wall_clock_ms()));
  }
  // refreshed runs parallel to restored, index by index. Only records flagged there are written
  // again; the rest already match what is stored.
  for (std::size_t i = 0; i < restored->restored.size(); ++i)
    if (restored->refreshed[i]) persistence::persist_outbox_entry(ctx, restored->restored[i]);
  for (const auto& r : unstored) persistence::persist_outbox_entry(ctx, r);
  if (!restored->restored.empty())
    KLOG_INFO(kStorageLogTarget, "Restored outbox entries from storage",
              {"count", std::to_string(restored->restored.size())});
  return {};
}

}  // namespace

// Limits one consumer so that 64 deletions stay reserved for each one after it. With 512 left and
// 5 consumers, 4 come later, 256 are reserved and the share is 256; if that is used up, the next
// gets 256 - 192 = 64. With 100 left and 4 to come the share is 0, as the unsigned subtraction
// would wrap. Each call counts one consumer off, so it must be made once per consumer, even for
// one that is absent.
persistence::DeleteBudget take_pool_c_share(LaunchDeletePools& pools) {
  persistence::DeleteBudget share = persistence::DeleteBudget::from_counter(pools.c);
  const std::uint64_t later = pools.c_consumers > 0 ? pools.c_consumers - 1 : 0;
  const std::uint64_t reserve = later * kPoolCReserve;
  share.share = pools.c > reserve ? pools.c - reserve : 0;
  if (pools.c_consumers > 0) --pools.c_consumers;
  return share;
}

std::expected<void, ProtocolError> ProtocolCore::restore_protocol_state(LaunchDeletePools& pools,
                                                                        mls::MlsManager& manager,
                                                                        std::vector<std::function<void()>>& rollbacks) {
  const PersistContext ctx = parts_.installation.persist_context_with_secure_store();
  // Pool A serves this step alone, whereas pool B is used in turn by the pending decryptions, the
  // custody restore and the seen set, so an earlier one can leave less for the next.
  if (auto r = restore_pending_messages(parts_.config, parts_.events, parts_.send_road.pending_sessions(), ctx, pools.a); !r) return r;
  parts_.inbound.restore_pending_decrypt_entries(pools.b);
  {
    persistence::DeleteBudget custody_budget = persistence::DeleteBudget::from_counter(pools.b);
    if (MeshCarrier* carrier = parts_.modules.mesh_carrier()) carrier->restore_held(custody_budget);
  }
  restore_lamport_clock(parts_.messages, ctx);
  parts_.seen.restore(ctx, pools.b);
  restore_encryption_capable_peers(CapabilityRecordContext{parts_.peers, ctx});
  if (auto r = restore_blocked_users(parts_.peers, parts_.installation.local_user_id(), ctx); !r) return r;
  // Comes before the session restore, which takes this list as its input.
  auto session_peers = list_session_peers(parts_.peers, manager);
  if (!session_peers) return std::unexpected(std::move(session_peers.error()));
  // The session tables, each within the next share of pool C; without the
  // sessions module their shares stay unspent.
  constexpr int kSessionRestoreShares = 4;
  if (Sealer* sessions = parts_.modules.sealer()) {
    ModuleRestore restored = sessions->restore_sessions(*session_peers, [&] { return take_pool_c_share(pools); });
    // Stored before the result is checked, so the caller has the rollback in hand even when the
    // session restore failed.
    if (restored.rollback) rollbacks.push_back(std::move(restored.rollback));
    if (!restored.result) return restored.result;
  } else {
    // Uses up the four session turns so that the media restore below is still the fifth and last
    // consumer. It then has nobody to reserve for and may use whatever pool C has left.
    for (int i = 0; i < kSessionRestoreShares; ++i) (void)take_pool_c_share(pools);
  }
  // Must precede the handover step: a message settled there has to be in the outbox already, or
  // this restore could bring it back afterwards.
  if (auto r = restore_outbox(parts_.config, parts_.events, parts_.send_road.outbox(), ctx, pools.d); !r) return r;
  // Events the host was not handed before the process ended: raised again,
  // and the messages whose outcome is settled leave the outbox.
  {
    // Gives the ledger its store, record key and environment, which the restore two lines down
    // reads with.
    parts_.handover->attach(parts_.installation.protocol_state_store(), parts_.installation.record_key(), parts_.env.get());
    persistence::DeleteBudget share = persistence::DeleteBudget::from_counter(pools.d);
    HandoverLedger::Restored handovers = parts_.handover->restore(&share);
    // Added on top of the seen set restored earlier, so these ids count as received as well.
    for (const std::string& id : handovers.seen_ids)
      parts_.seen.record_inbound(id);
    for (const MessageId& id : handovers.settled) {
      // The retries are keyed by the display form of the id, the acks and the outbox by the id
      // itself. All three are cleared before the events go out, so a host reacting to an outcome
      // does not find its message still pending.
      parts_.send_road.retries().remove(core::display_message_id(id));
      parts_.send_road.acks().remove(id);
      parts_.send_road.settle_message(id);
    }
    parts_.events.emit_or_defer(std::move(handovers.events));
    // A transfer whose outcome is held ended: it is not interrupted.
    persistence::DeleteBudget media_share = take_pool_c_share(pools);
    // The transfers have to be loaded before settle_ended can match the ended ones against them.
    if (auto r = parts_.media.restore(media_share); !r) return r;
    parts_.media.settle_ended(handovers.ended_transfers);
  }
  // The both-create gate comes back in the sessions module's own restore, first of the modules'.
  return {};
}

}  // namespace kestrane::protocol
