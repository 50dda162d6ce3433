/*
 * Holds encrypted messages that could not be opened yet, in a queue per peer with a stored copy of
 * each, until the sender's session can open them. persist_pending_decrypt_entry offers a message
 * to the queue and stores it if accepted; drain_pending_decrypt takes a peer's entries out and
 * gives each to process_drained, which delivers, consumes or drops it. Entries pushed out by age
 * or pressure lose their stored record first and then become failure events. At start-up the
 * restore fills the queue again from the records, paying for its deletes from a launch-wide
 * counter.
 */
#include "protocol/pending_decrypt.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"
#include "protocol_api/event/message_events.h"
#include "reliability/record_order.h"
#include "persistence/pending_decrypt_records.h"
#include "persistence/queue_entry_clearing.h"
#include "delivery/ack_routing.h"
#include "protocol/control_dispatch.h"
#include "protocol/decrypted_content.h"
#include "protocol/inbound_road.h"
#include "protocol_api/sealer.h"
#include "protocol_api/event/receive_event_builders.h"

namespace kestrane::protocol {
namespace {

constexpr std::uint64_t kTickExpiryBudget = 256;
constexpr std::size_t kRestoreListingCap = 16'384;
// One millisecond short of seven days. The restore compares with >, so a record aged 604,799,999
// ms is kept and one aged exactly 604,800,000 ms is dropped.
constexpr std::int64_t kRestoreAgeLimitMs = 604'799'999;
// Fixed wording for records too old at restore: they never enter the queue, so there is no
// DropReason for detail_text to spell out.
constexpr const char* kExpiredPersistedDetail =
    "encrypted message evicted from pending queue (expired_persisted); recoverable only if the sender resends";

// The age in ms, clamped instead of overflowing, since `then` is read from disk and may hold any
// value. With now = 10 and then = INT64_MIN the true difference does not fit, and the result is
// the maximum, which counts as too old. A time in the future gives a negative age, which counts as
// fresh.
std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age))
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return age;
}

std::string detail_text(const core::Message& m, DropReason reason) {
  const std::string code(drop_reason_code(reason));
  if (m.content_type == core::ContentType::FileChunk)
    return "encrypted media chunk evicted from pending queue (" + code +
           "); its file transfer is stalled until the sender resends";
  return "encrypted message evicted from pending queue (" + code + "); recoverable only if the sender resends";
}

// Spends no delete budget, unlike the deletes of the restore.
void clear_records(const persistence::PersistContext& ctx, const std::vector<DroppedMessage>& dropped) {
  for (const auto& [m, reason] : dropped) persistence::clear_pending_decrypt_entry(ctx, m.id);
}

// Names "delayed" as the transport in place of the link the message came in on.
event::MessageReceived delayed_event(const core::Message& m, std::int64_t now_ms) {
  return event::message_received_from(m, std::string(kDelayedTransport), now_ms, true);
}

}  // namespace

// Works on an entry that has already left both the queue and storage, so a return without delivery
// ends this copy. The id is recorded as seen only when the message was consumed or decrypted; a
// blocked, rejected or still undecryptable one is not recorded here, so a resend is not mistaken
// for its duplicate.
void InboundRoad::process_drained(PendingDecryptEntry& entry) {
  const core::Message& m = entry.message;
  const std::string& id = entry.message_id;
  // Only a true answer from the filter counts as a change, and changes are what make the seen set
  // due for a write.
  auto record_seen = [this](const std::string& seen) {
    if (seen_.filter().check_and_record_inbound(seen)) seen_.note_change();
  };
  // Checked at drain time because the sender may have been blocked while the message waited.
  if (peers_.is_blocked(m.sender.as_str())) {
    KLOG_DEBUG(kPendingQueueTarget, "Dropping pending message from blocked user", {"sender", m.sender.as_str()},
               {"message_id", id});
    return;
  }
  // Content types owned by a module go to that module and never reach the control dispatcher
  // below. An outcome other than Consumed ends here with no seen id and no acknowledgement.
  if (modules_.owner_of(m.content_type)) {
    // The chunk receiver wants a carrier; one restored without a recorded
    // arrival is handed over as from the Internet relay and never acknowledged.
    const TransportType via = entry.received_via.value_or(TransportType::Internet);
    if (receive_by_content_type(m, via).kind == DispatchOutcome::Kind::Consumed) {
      record_seen(id);
      acknowledge_or_log(m, entry.received_via, kPendingQueueTarget, "Failed to send deferred delivery ACK for drained message");
    }
    return;
  }
  DispatchOutcome outcome = dispatch_control_message(m, kNoTransportCode);
  switch (outcome.kind) {
    case DispatchOutcome::Kind::NotControl: return;
    case DispatchOutcome::Kind::Consumed:
      record_seen(id);
      acknowledge_taken_in(m, entry.received_via, kPendingQueueTarget,
                           "Failed to send deferred delivery ACK for drained message");
      KLOG_DEBUG(kPendingQueueTarget, "Delayed message was consumed internally", {"message_id", id});
      return;
    case DispatchOutcome::Kind::Rejected:
      KLOG_DEBUG(kPendingQueueTarget, "Delayed message was rejected by security gate", {"message_id", id});
      return;
    case DispatchOutcome::Kind::Undecryptable:
      KLOG_DEBUG(kPendingQueueTarget,
                 "Delayed message still undecryptable during drain; dropping the queued copy (recovery is the "
                 "sender's resend)",
                 {"message_id", id});
      return;
    case DispatchOutcome::Kind::Decrypted: {
      // The entry stays encrypted, and the acknowledgement below is made from it; only the copy
      // receives the plaintext and the delayed marker.
      core::Message copy = m;
      apply_decrypted_content(copy, std::move(outcome.plaintext));
      copy.metadata[kDelayedDecryptKey] = "true";
      // Taken from the copy after the decrypted content has been applied, so the order of these
      // lines matters.
      messages_.observe_lamport(copy.lamport_clock);
      // Its queue record is gone: from here the ledger keeps it, before the
      // acknowledgement leaves, as on the receive loop.
      const bool kept = events_.handover().kept_for_acknowledgement(copy, kDelayedTransport, true);
      // One guard covers the ready list and the event, so no other holder of this lock comes
      // between the two.
      if (auto g = shared_.lock()) {
        (*g)->ready_messages.push_back(copy);
        g->deliver_event(delayed_event(copy, env_.wall_clock_ms()));
      }
      record_seen(id);
      // An acknowledgement tells the sender that no resend is needed, so it goes out only if the
      // ledger holds the message.
      if (kept)
        acknowledge_or_log(m, entry.received_via, kPendingQueueTarget,
                           "Failed to send deferred delivery ACK for drained message");
      KLOG_DEBUG(kPendingQueueTarget, "Processed delayed encrypted message", {"message_id", id});
      return;
    }
  }
}

// The queue decides first and storage follows: entries evicted to make room lose their records,
// and only an accepted message gets one.
void InboundRoad::persist_pending_decrypt_entry(const std::string& peer, const core::Message& message,
                                                 std::optional<core::TransportType> received_via) {
  EnqueueOutcome outcome = pending_decrypt_queue_.enqueue(peer, message, received_via, env_.monotonic_ns());
  clear_records(installation_.persist_context(), outcome.evicted);
  std::vector<ProtocolEvent> events = evict_pending_entry(outcome.evicted);
  // The refused message is the one just offered. This call has not stored it, so it is announced
  // without clearing a record.
  if (outcome.refused) pending_queue_evict(*outcome.refused, events);
  tell_queue_drops(std::move(events));
  if (!outcome.accepted) return;
  const auto ctx = installation_.persist_context();
  // Without a store the entry lives in memory only and does not survive a restart.
  if (!ctx.state_store) return;
  // The record carries wall-clock time although the queue was given monotonic time: monotonic
  // readings mean nothing after a reboot, and the restore has to work out an age from this value.
  persistence::persist_pending_decrypt_record(
      ctx, persistence::PendingDecryptRecord{peer, message, env_.wall_clock_ms(), received_via});
}

void InboundRoad::drain_pending_decrypt(const std::string& peer) {
  DecryptionQueue& queue = pending_decrypt_queue_;
  const std::uint64_t now = env_.monotonic_ns();
  // Expiry runs before the drain so that overdue entries are announced as failures and not
  // processed. Both calls use the same `now`, so no entry can come of age between them.
  std::vector<DroppedMessage> expired = queue.expire_peer(peer, now);
  clear_records(installation_.persist_context(), expired);
  tell_queue_drops(evict_pending_entry(expired));

  std::vector<PendingDecryptEntry> drained = queue.drain_for_peer(peer, now);
  if (drained.empty()) return;
  // Gone from storage before any is processed: a crash mid-drain loses
  // them, a resend brings them back.
  const auto ctx = installation_.persist_context();
  for (const auto& e : drained) persistence::clear_pending_decrypt_entry(ctx, e.message.id);
  KLOG_INFO(kPendingQueueTarget, "Processing pending encrypted messages", {"sender", peer},
            {"count", std::to_string(drained.size())});
  // The loop runs over a local list. A message queued for this peer in the meantime is not in it
  // and waits for the next drain.
  for (auto& e : drained) process_drained(e);
}

// Removes the same entries as a drain would, but processes none, raises no event and acknowledges
// nothing. The result counts entries taken from the queue, whatever the storage deletes did.
std::size_t InboundRoad::purge_pending_decrypt_for_peer(const std::string& peer) {
  std::vector<PendingDecryptEntry> drained = pending_decrypt_queue_.drain_for_peer(peer, env_.monotonic_ns());
  const auto ctx = installation_.persist_context();
  for (const auto& e : drained) persistence::clear_pending_decrypt_entry(ctx, e.message.id);
  return drained.size();
}

// Covers peers whose session never comes, for whom no drain would look at the queue.
void InboundRoad::expire_pending_decrypt(std::uint64_t now_ns) {
  std::vector<DroppedMessage> expired = pending_decrypt_queue_.expire_global(now_ns, kTickExpiryBudget);
  if (expired.empty()) return;
  clear_records(installation_.persist_context(), expired);
  tell_queue_drops(evict_pending_entry(expired));
}

void InboundRoad::tell_queue_drops(std::vector<ProtocolEvent> events) {
  if (events.empty()) return;
  // Anyone who knows two addresses can fill the queue in a peer's name, one
  // drop a frame: the sessions tell the host of them bounded, per sender.
  Sealer* sessions = modules_.sealer();
  std::vector<ProtocolEvent> rest;
  for (auto& e : events) {
    // Without a sealer the pointer stays null and the event goes to `rest`, so the host is told
    // directly.
    if (auto* dropped = sessions ? e.get<event::MessageDecryptionFailed>() : nullptr)
      sessions->tell_unopened_frame(std::move(*dropped), event::UnopenedRoad::SessionQueue);
    else
      rest.push_back(std::move(e));
  }
  // The shared lock is taken only after the sealer has had its events, so this method does not
  // hold it while calling the sealer.
  if (rest.empty()) return;
  auto g = shared_.lock();
  if (!g) return;
  for (auto& e : rest) g->deliver_event(std::move(e));
}

// Start-up: the stored entries back into the queue, oldest first; damaged,
// foreign and aged-out records are dropped within the launch's counter.
void InboundRoad::restore_pending_decrypt_entries(std::uint64_t& launch_counter) {
  using persistence::kStorageLogTarget;
  const persistence::PersistContext ctx = installation_.persist_context();
  if (!ctx.state_store) return;
  // Each delete below must first get a unit from this budget. Once it is used up, unwanted records
  // stay on disk for a later launch.
  auto budget = persistence::DeleteBudget::from_counter(launch_counter);
  auto listed = ctx.state_store->list_keys(persistence::kPendingDecryptKeyType);
  std::vector<std::string> keys;
  // NotFound counts as an empty listing. Any other error gives up the restore and leaves the
  // records where they are.
  if (listed) {
    keys = std::move(*listed);
  } else if (listed.error().kind() != ProtocolStateError::Kind::NotFound) {
    KLOG_WARN(kStorageLogTarget, "Failed to list pending decryption entries from storage",
              {"error", listed.error().display()});
    return;
  }
  // The cut comes before any record is read, so keys past the cap are neither restored nor
  // deleted. With 16,400 listed, the last 16 stay on disk.
  if (keys.size() > kRestoreListingCap) {
    KLOG_WARN(kStorageLogTarget,
              "Pending decryption entries listed more records than any legitimate run can produce; ignoring the tail",
              {"listed", std::to_string(keys.size())}, {"cap", std::to_string(kRestoreListingCap)});
    keys.resize(kRestoreListingCap);
  }
  const std::int64_t now_ms = env_.wall_clock_ms();
  std::vector<ProtocolEvent> events;
  std::vector<persistence::PendingDecryptRecord> kept;
  auto drop = [&](const std::string& key) {
    if (persistence::DeleteBudget::try_spend(&budget)) persistence::delete_pending_decrypt_record(ctx.state_store, key);
  };
  for (const std::string& key : keys) {
    auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, persistence::kPendingDecryptKeyType,
                                                        key, &budget);
    if (!read) continue;
    const auto* found = std::get_if<persistence::ReadFound>(&*read);
    if (!found) continue;
    auto record = persistence::PendingDecryptRecord::from_json(base::as_chars(found->value));
    if (!record) {
      KLOG_WARN(kStorageLogTarget, "Dropping corrupted pending decryption entry", {"key_id", key},
                {"error", record.error().display()});
      drop(key);
      continue;
    }
    if (record->version != 1) {
      KLOG_WARN(kStorageLogTarget, "Dropping pending decryption entry with an unknown record version",
                {"key_id", key}, {"version", std::to_string(record->version)});
      drop(key);
      continue;
    }
    const std::string id = core::display_message_id(record->message.id);
    // Records are cleared by message id later on; one stored under another key would be missed by
    // that and come back at the next launch.
    if (id != key) {
      KLOG_WARN(kStorageLogTarget, "Dropping pending decryption entry whose key does not match its message id",
                {"key_id", key}, {"message_id", id});
      drop(key);
      continue;
    }
    if (saturating_age(now_ms, record->first_received_at_ms) > kRestoreAgeLimitMs) {
      // No budget, no event: the record stays, a later launch will find it again, and announcing
      // it now would tell the host twice.
      if (!persistence::DeleteBudget::try_spend(&budget)) continue;
      KLOG_DEBUG(kStorageLogTarget, "Dropping pending decryption entry that aged out on disk", {"key_id", key},
                 {"peer_id", record->peer_id});
      persistence::delete_pending_decrypt_record(ctx.state_store, key);
      events.emplace_back(event::MessageDecryptionFailed{id, record->message.sender.as_str(),
                                                         DecryptionErrorCode::PendingQueueDropped,
                                                         kExpiredPersistedDetail});
      continue;
    }
    kept.push_back(std::move(*record));
  }
  // Must come before the loop below, which offers the records to the queue in this order.
  if (kept.size() > 1) reliability::sort_restored_pending_decrypt(kept);
  // Re-admitted at the restore's time; the stored record stays as written.
  DecryptionQueue& queue = pending_decrypt_queue_;
  // The queue's clock starts afresh while the age on disk keeps running. A record six days old is
  // queued as new, but if it is still stored two days later, a launch then finds it eight days old
  // and drops it.
  const std::uint64_t now_ns = env_.monotonic_ns();
  // If the budget is spent, the record and the event are both held back, and a later launch offers
  // the message to the queue again.
  auto pushed_out = [&](const DroppedMessage& d) {
    if (!persistence::DeleteBudget::try_spend(&budget)) return;
    persistence::clear_pending_decrypt_entry(ctx, d.first.id);
    pending_queue_evict(d, events);
  };
  for (const auto& r : kept) {
    EnqueueOutcome outcome = queue.enqueue(r.peer_id, r.message, r.received_via, now_ns);
    for (const auto& d : outcome.evicted) pushed_out(d);
    // Unlike a message refused on arrival, this one has a stored record, so it takes the same path
    // as the evicted ones.
    if (outcome.refused) pushed_out(*outcome.refused);
  }
  // These go out in one call once the queue is settled, and do not pass through tell_queue_drops.
  events_.emit_or_defer(std::move(events));
  if (budget.exhausted)
    KLOG_WARN(kStorageLogTarget,
              "Pending decryption prune hit its share of the launch delete budget; the rest is left on disk for a "
              "later launch",
              {"deleted", std::to_string(budget.attempted)}, {"budget", std::to_string(persistence::kLaunchDeleteBudget)});
  // Counts the records offered to the queue, including those it then refused or pushed out.
  if (!kept.empty())
    KLOG_INFO(kStorageLogTarget, "Restored pending decryption entries from storage", {"count", std::to_string(kept.size())});
}

std::vector<ProtocolEvent> evict_pending_entry(const std::vector<DroppedMessage>& dropped) {
  std::vector<ProtocolEvent> events;
  events.reserve(dropped.size());
  for (const auto& d : dropped) pending_queue_evict(d, events);
  return events;
}

// Only logs and appends the event. Clearing the stored record and delivering the events are left
// to the caller.
void pending_queue_evict(const DroppedMessage& dropped, std::vector<ProtocolEvent>& events) {
  const auto& [m, reason] = dropped;
  const std::string id = core::display_message_id(m.id);
  KLOG_WARN(kPendingQueueTarget, "Encrypted message evicted from pending queue; recoverable only if the sender resends",
            {"sender", m.sender.as_str()}, {"message_id", id},
            {"content_type", std::string(core::content_type_name(m.content_type))},
            {"reason", std::string(drop_reason_code(reason))});
  events.emplace_back(
      event::MessageDecryptionFailed{id, m.sender.as_str(), DecryptionErrorCode::PendingQueueDropped, detail_text(m, reason)});
}

}  // namespace kestrane::protocol
