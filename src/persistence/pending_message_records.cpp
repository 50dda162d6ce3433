/*
 * Writes queued messages to the protocol-state store one record each, and rebuilds the
 * per-recipient lists from those records and from older per-recipient queues. The restore runs in
 * steps that share one PendingRestoreWork: read the current records, take in the legacy queues,
 * cut the lists to their bounds, migrate what survived, turn the noted ids into events and expire
 * old entries. Current records come first so that they claim their ids before legacy copies are
 * looked at, and cutting precedes migration so that cut messages are not written. A walk that
 * reaches its cap or spends its deletion budget leaves the rest on disk.
 */
#include "persistence/pending_message_records.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "core/identifier.h"
#include "persistence/legacy_pending_queue.h"
#include "persistence/loss_events.h"
#include "persistence/persist_gate.h"
#include "persistence/queue_entry_clearing.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/session_events.h"

namespace kestrane::persistence {
namespace {

namespace json = base::json;

// Position 0 is the recipient and 1 the message; the callback in from_json tells them apart by
// that index.
constexpr json::Field kRecordFields[] = {{"recipient"}, {"message"}};
constexpr json::RecordLayout kRecordLayout{"struct PendingMessageRecord", kRecordFields};

constexpr std::string_view kCapacityReason = "Pending session queue capacity exceeded";
constexpr std::string_view kInvalidRecipientReason =
    "Recipient is not a valid user ID; queued message cannot be delivered";
constexpr std::string_view kLifetimeReason = "Pending session lifetime exceeded";
constexpr std::string_view kLostReason =
    "Queued message awaiting session establishment could not be recovered from protocol-state storage";

std::string id_text(const core::PendingMessage& m) { return core::display_message_id(m.message_id); }

// Orders by queue time and settles ties by id text, so messages queued at the same instant sort
// the same way at each restore.
bool older(const core::PendingMessage& a, const core::PendingMessage& b) {
  if (a.queued_at != b.queued_at) return a.queued_at < b.queued_at;
  return id_text(a) < id_text(b);
}

protocol::ProtocolEvent failed(std::string id, std::string_view reason) {
  return protocol::event::MessageFailed{std::move(id), std::string(reason), 0};
}

}  // namespace

std::string PendingMessageRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("recipient");
  w.string(recipient);
  w.key("message");
  message.serialize(w);
  w.end_object();
  return out;
}

json::Result<PendingMessageRecord> PendingMessageRecord::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<PendingMessageRecord> {
    PendingMessageRecord out;
    auto done = json::read_record(r, kRecordLayout, [&](std::size_t i) -> json::Result<void> {
      if (i == 0) return json::read_into(r, out.recipient);
      auto m = core::PendingMessage::deserialize(r);
      if (!m) return std::unexpected(m.error());
      out.message = std::move(*m);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

// True only once the record is stored; a missing store and a refused write both give false.
// migrate_legacy_queues relies on this before it deletes a legacy record.
bool persist_pending_message(const PersistContext& ctx, std::string_view recipient,
                             const core::PendingMessage& message) {
  if (!ctx.state_store) return false;
  const std::string id = id_text(message);
  const std::string json = PendingMessageRecord{std::string(recipient), message}.to_json();
  auto stored = persist_protocol_state_record(ctx, *ctx.state_store, kPendingMessageKeyType, id, base::as_bytes(json));
  if (!stored) {
    KLOG_WARN(kStorageLogTarget, "Failed to persist pending message", {"recipient", std::string(recipient)},
              {"message_id", id}, {"error", stored.error().display()});
    return false;
  }
  return true;
}

namespace {

// Counts messages, not queues, over one restore; a queue that would go past it is held back whole.
constexpr std::uint64_t kLegacyMigrationWriteCap = 512;
constexpr std::string_view kLegacyDroppedDetail =
    "Queued messages awaiting session establishment could not be recovered from protocol-state storage and have "
    "been dropped";

// The working state of one restore.
struct PendingRestoreWork {
  // The pool is kept by reference, so the caller's counter must outlive this object.
  PendingRestoreWork(const PersistContext& c, std::uint64_t& pool) : ctx(c), pool(pool) {
    share = DeleteBudget::from_counter(pool);
    share.enforce = false;
  }
  // Both limits must have room: a share that is used up ends the work even while the pool still
  // holds deletions, and an empty pool ends it even with share left.
  bool budget_left() const { return pool > 0 && share.spent < share.share; }
  // Whether the walk ends before the next record: the listing cap reached or
  // the deletion budget spent, each noted for its report.
  bool walk_ends() {
    // The assignment is intended: it sets the flag and returns true in one go. The cap is tested
    // first, so when both limits are reached here only walk_stop is set.
    if (examined >= kPendingRestoreListCap) return walk_stop = true;
    if (!budget_left()) return budget_stop = true;
    return false;
  }
  // The answer of try_spend is not looked at. Callers test the budget before they start on a
  // record, and the deletion that follows goes ahead whatever the answer.
  void charge() { DeleteBudget::try_spend(&share); }
  // Saturates instead of wrapping. With examined at 2 below the maximum, adding 5 gives the
  // maximum; a plain sum would wrap round to 2 and let the walk run on past its cap.
  void examine(std::size_t n) {
    examined = n > std::numeric_limits<std::size_t>::max() - examined ? std::numeric_limits<std::size_t>::max()
                                                                       : examined + n;
  }

  const PersistContext& ctx;
  std::uint64_t& pool;
  DeleteBudget share;
  PendingRestore result;
  // Ids already accounted for: those of current records found or dropped, then those taken from
  // legacy queues. A legacy message whose id is here is not taken again.
  std::set<std::string> known;
  // Both end as events: unrecoverable ids as losses, undeliverable ones as failures for an invalid
  // recipient.
  std::vector<std::string> unrecoverable, undeliverable;
  // Both map a message id to the recipient of a legacy queue. In the first that queue supplied the
  // message; in the second it held a further copy of one already known.
  std::map<std::string, std::string> legacy_owners, legacy_duplicates;
  std::vector<std::string> migrated_recipients, dropped_legacy;
  // Recipients whose migration was rolled back. Their legacy record is taken to be still on disk,
  // so what it holds is not reported as lost.
  std::set<std::string> held_back;
  std::size_t examined = 0;
  // Grows only by queues whose messages were all written.
  std::uint64_t migrated_total = 0;
  bool walk_stop = false, budget_stop = false, write_stop = false;
};

// Step: the per-message records.
void walk_current_records(PendingRestoreWork& w, const std::vector<std::string>& keys) {
  auto& store = *w.ctx.state_store;
  auto drop = [&](const std::string& key) {
    w.charge();
    (void)store.remove(kPendingMessageKeyType, key);
  };
  for (const std::string& key : keys) {
    if (w.walk_ends()) break;
    auto read = load_protocol_state_record(w.ctx, store, kPendingMessageKeyType, key, &w.share);
    // The key stays out of known here, so a legacy copy of the same message can still be taken.
    if (!read || std::holds_alternative<ReadSkipped>(*read)) {
      KLOG_WARN(kStorageLogTarget, "Pending message could not be read this session; leaving it in place",
                {"message_id", key});
      continue;
    }
    if (std::holds_alternative<ReadAbsent>(*read)) continue;
    // Entered before the record is judged, so a legacy copy of a dropped or corrupted record is
    // filed as a duplicate and not taken into the lists.
    w.known.insert(key);
    if (std::holds_alternative<ReadDropped>(*read)) {
      KLOG_WARN(kStorageLogTarget, "Dropping unreadable pending message", {"message_id", key});
      w.unrecoverable.push_back(key);
      continue;
    }
    // Only records whose bytes were read count toward the cap; absent, unreadable and dropped ones
    // do not, so the walk may go further down the listing than the cap's number.
    w.examine(1);
    auto decoded = PendingMessageRecord::from_json(base::as_chars(std::get<ReadFound>(*read).value));
    if (!decoded) {
      KLOG_WARN(kStorageLogTarget, "Dropping corrupted pending message", {"message_id", key},
                {"error", decoded.error().display()});
      drop(key);
      w.unrecoverable.push_back(key);
      continue;
    }
    const std::string own = id_text(decoded->message);
    // Records are written under their message's id and later cleared by that id, so key and
    // content must agree for the clearing to reach this record.
    if (own != key) {
      KLOG_WARN(kStorageLogTarget, "Dropping pending message whose record does not name its own key",
                {"message_id", key}, {"record_id", own});
      drop(key);
      w.unrecoverable.push_back(key);
      continue;
    }
    // The content is intact but has nowhere to go, so the id is filed as undeliverable and gets
    // its own failure reason instead of the loss event.
    if (!core::UserId::parse(decoded->recipient)) {
      KLOG_WARN(kStorageLogTarget, "Dropping persisted pending message for an invalid recipient", {"message_id", key});
      drop(key);
      w.undeliverable.push_back(own);
      continue;
    }
    w.result.lists[decoded->recipient].push_back(std::move(decoded->message));
  }
  if (keys.size() > kPendingRestoreListCap)
    KLOG_WARN(kStorageLogTarget,
              "Pending message store listed more records than any legitimate run can produce; the tail is left on "
              "disk for a later launch",
              {"listed", std::to_string(keys.size())}, {"cap", std::to_string(kPendingRestoreListCap)});
}

// Step: the older per-recipient queues, taken into the lists.
std::expected<void, protocol::ProtocolError> walk_legacy_queues(PendingRestoreWork& w) {
  auto& store = *w.ctx.state_store;
  auto listed = store.list_keys(kLegacyPendingKeyType);
  std::vector<std::string> keys;
  // NotFound counts as an empty listing, the normal case once no legacy queue is left; any other
  // listing error ends the whole restore.
  if (listed) {
    keys = std::move(*listed);
  } else if (listed.error().kind() != protocol::ProtocolStateError::Kind::NotFound) {
    return std::unexpected(
        protocol::ProtocolError::internal("Failed to list legacy pending messages: " + listed.error().display()));
  }
  // This walk is bounded twice: by position in the listing here, and by messages examined in
  // walk_ends.
  const std::size_t n = std::min(keys.size(), kPendingRestoreListCap);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& recipient = keys[i];
    if (w.walk_ends()) break;
    // An invalid recipient does not skip the read, because the ids inside the queue are needed to
    // report each message as undeliverable.
    const bool valid = core::UserId::parse(recipient).has_value();
    auto outcome = load_legacy_pending_queue(w.ctx, recipient, w.share);
    if (std::holds_alternative<LegacyQueueAbsent>(outcome)) continue;
    if (std::holds_alternative<LegacyQueueDropped>(outcome)) {
      w.dropped_legacy.push_back(recipient);
      continue;
    }
    if (std::holds_alternative<LegacyQueueUnreadable>(outcome)) {
      KLOG_WARN(kStorageLogTarget,
                valid ? "Legacy pending queue could not be read this session; leaving it in place"
                      : "Legacy pending queue for an invalid recipient could not be read this session; leaving it in "
                        "place",
                {"recipient", recipient});
      continue;
    }
    auto& messages = std::get<LegacyQueueFound>(outcome).messages;
    // The queue counts with all its messages, so a single long one can carry examined past the
    // cap; the walk then ends before the next queue.
    w.examine(messages.size());
    if (!valid) {
      for (const auto& m : messages) w.undeliverable.push_back(id_text(m));
      KLOG_WARN(kStorageLogTarget, "Dropping legacy pending queue for an invalid recipient", {"recipient", recipient});
      // One deletion removes the whole queue, so the budget is charged once however many messages
      // it held.
      w.charge();
      (void)clear_legacy_pending_queue(&store, recipient);
      continue;
    }
    std::size_t taken = 0;
    for (auto& m : messages) {
      std::string id = id_text(m);
      // Also catches an id that appears twice within one queue. If several queues hold copies, the
      // last one read is remembered.
      if (w.known.contains(id)) {
        w.legacy_duplicates.insert_or_assign(std::move(id), recipient);
        continue;
      }
      // Must come before the next line, which moves the id away.
      w.known.insert(id);
      w.legacy_owners.emplace(std::move(id), recipient);
      w.result.lists[recipient].push_back(std::move(m));
      ++taken;
    }
    KLOG_INFO(kStorageLogTarget, "Recovered legacy pending queue for migration", {"recipient", recipient},
              {"migrated", std::to_string(taken)});
    // Added even when nothing was taken: a queue made up only of duplicates still has to have its
    // legacy record cleared.
    w.migrated_recipients.push_back(recipient);
  }
  if (keys.size() > kPendingRestoreListCap)
    KLOG_WARN(kStorageLogTarget,
              "Legacy pending message store listed more recipients than any legitimate run can produce; the tail is "
              "left on disk for a later launch",
              {"listed", std::to_string(keys.size())}, {"cap", std::to_string(kPendingRestoreListCap)});
  return {};
}

// Takes the recipient's legacy messages out of the lists again; they stay
// in their legacy record for a later launch.
void roll_back_legacy_migration(PendingRestoreWork& w, const std::string& recipient, bool delete_written) {
  // Noted before the early return, because the later event steps must know of this recipient even
  // when no list is left for it.
  w.held_back.insert(recipient);
  auto it = w.result.lists.find(recipient);
  if (it == w.result.lists.end()) return;
  std::vector<core::MessageId> removed;
  // Takes out only messages that came from a legacy queue; those read from current records stay in
  // the list.
  std::erase_if(it->second, [&](const core::PendingMessage& m) {
    if (!w.legacy_owners.contains(id_text(m))) return false;
    removed.push_back(m.message_id);
    return true;
  });
  if (it->second.empty()) w.result.lists.erase(it);
  // Asked for once writing has been tried, so that new records do not remain beside the legacy
  // one. When the queue was held back beforehand nothing was written and there is nothing to
  // delete. These deletions do not go through charge.
  if (delete_written)
    for (const auto& id : removed) clear_pending_message_entry(w.ctx, id);
  if (!removed.empty())
    KLOG_WARN(kStorageLogTarget, "Legacy pending queue could not be migrated this launch; leaving it on disk for a later one",
              {"recipient", recipient}, {"count", std::to_string(removed.size())});
}

// Step: each legacy queue read is written one record per surviving message,
// and its legacy record deleted only once all of them are.
void migrate_legacy_queues(PendingRestoreWork& w) {
  for (const std::string& recipient : w.migrated_recipients) {
    // Without budget the legacy record could not be deleted afterwards, so the queue is held back
    // before anything is written.
    if (!w.budget_left()) {
      w.budget_stop = true;
      roll_back_legacy_migration(w, recipient, false);
      continue;
    }
    // Points into the recipient's list, which must not change until the writes below are done; a
    // rollback, which erases from it, comes only after the last use.
    std::vector<const core::PendingMessage*> legacy;
    // Sees only what the bounds left. Messages cut earlier are not written and disappear with the
    // legacy record. No list at all leaves this empty, and the legacy record is still cleared.
    if (auto it = w.result.lists.find(recipient); it != w.result.lists.end())
      for (const auto& m : it->second)
        if (w.legacy_owners.contains(id_text(m))) legacy.push_back(&m);
    const std::uint64_t total = w.migrated_total + legacy.size();
    // With 500 messages already migrated, a queue of 20 would make 520 and is held back, while a
    // later queue of 12 still fits at exactly 512, since the held-back one added nothing to the
    // total.
    if (total > kLegacyMigrationWriteCap) {
      w.write_stop = true;
      roll_back_legacy_migration(w, recipient, false);
      continue;
    }
    bool all_written = true;
    // The call stands left of the && so that each message is tried even after an earlier one
    // failed.
    for (const auto* m : legacy) all_written = persist_pending_message(w.ctx, recipient, *m) && all_written;
    if (!all_written) {
      roll_back_legacy_migration(w, recipient, true);
      continue;
    }
    // Reached only when each message has its own record, so deleting the legacy copy now loses
    // none of those that survived the bounds.
    w.charge();
    const bool cleared = clear_legacy_pending_queue(w.ctx.state_store, recipient);
    // The records are written either way: their count stays spent.
    w.migrated_total = total;
    // The legacy record may still hold the messages, so the new records are withdrawn and the
    // queue is left for a later launch.
    if (!cleared) roll_back_legacy_migration(w, recipient, true);
  }
}

// Step: the per-recipient and whole-queue bounds; what they cut, in order.
std::vector<std::string> apply_restore_bounds(PendingRestore& result) {
  std::vector<std::string> lost;
  std::size_t total_count = 0;
  std::uint64_t total_bytes = 0;
  for (auto& [recipient, list] : result.lists) {
    // Puts the oldest first, so the cuts from the front below give up the oldest messages and keep
    // the newest.
    std::sort(list.begin(), list.end(), older);
    while (list.size() > kPendingRestorePerRecipient) {
      lost.push_back(id_text(list.front()));
      list.erase(list.begin());
    }
    std::uint64_t bytes = 0;
    for (auto& m : list) {
      // Measured afresh from the message's current JSON, so the sum and the amounts taken off it
      // below use the same sizes.
      m.encoded_size = m.to_json().size();
      bytes += m.encoded_size;
    }
    if (bytes > kPendingRestorePerRecipientBytes) {
      std::size_t dropped = 0;
      // For example, sizes 40, 30 and 20 under a limit of 60 add up to 90; dropping the oldest
      // leaves 50, and the other two stay.
      while (!list.empty() && bytes > kPendingRestorePerRecipientBytes) {
        bytes -= std::min(bytes, list.front().encoded_size);
        lost.push_back(id_text(list.front()));
        list.erase(list.begin());
        ++dropped;
      }
      KLOG_WARN(kStorageLogTarget, "Restored pending queue exceeded the per-peer byte budget", {"recipient", recipient},
                {"dropped", std::to_string(dropped)}, {"limit", std::to_string(kPendingRestorePerRecipientBytes)});
    }
    if (list.empty()) continue;
    KLOG_INFO(kStorageLogTarget, "Restored pending messages from storage", {"recipient", recipient},
              {"count", std::to_string(list.size())});
    total_count += list.size();
    total_bytes += bytes;
    // The whole queue's bounds take the oldest entry, whoever it is for.
    while (total_count > kPendingRestoreTotal || total_bytes > kPendingRestoreTotalBytes) {
      std::vector<core::PendingMessage>* from = nullptr;
      for (auto& [_, l] : result.lists)
        if (!l.empty() && (!from || older(l.front(), from->front()))) from = &l;
      if (!from) break;
      lost.push_back(id_text(from->front()));
      total_count = total_count > 0 ? total_count - 1 : 0;
      total_bytes -= std::min(total_bytes, from->front().encoded_size);
      from->erase(from->begin());
    }
  }
  // Emptied lists are erased only after the loop, since erasing the entry the loop stands on would
  // invalidate its iterator.
  std::erase_if(result.lists, [](const auto& entry) { return entry.second.empty(); });
  return lost;
}

}  // namespace

std::expected<PendingRestore, protocol::ProtocolError> restore_pending_message_records(const PersistContext& ctx,
                                                                                      std::uint64_t& pool,
                                                                                      std::uint64_t lifetime_ms) {
  // Having no store is not an error: the restore succeeds with empty lists.
  if (!ctx.state_store) return PendingRestore{};
  auto listed = ctx.state_store->list_keys(kPendingMessageKeyType);
  std::vector<std::string> keys;
  if (listed) {
    keys = std::move(*listed);
  } else if (listed.error().kind() != protocol::ProtocolStateError::Kind::NotFound) {
    return std::unexpected(
        protocol::ProtocolError::internal("Failed to list pending messages: " + listed.error().display()));
  }

  PendingRestoreWork w(ctx, pool);
  walk_current_records(w, keys);
  if (auto legacy = walk_legacy_queues(w); !legacy) return std::unexpected(std::move(legacy.error()));
  // Must run between the walks and the migration: it needs the legacy messages in the lists, and
  // it decides which of them are worth writing.
  const std::vector<std::string> lost = apply_restore_bounds(w.result);
  migrate_legacy_queues(w);

  PendingRestore& result = w.result;
  for (const std::string& id : lost) {
    // A cut legacy message never got a record of its own, so there is nothing to delete and no
    // budget to spend; it went with its legacy record.
    if (auto owner = w.legacy_owners.find(id); owner != w.legacy_owners.end()) {
      // A held-back message still lives in its legacy record.
      if (!w.held_back.contains(owner->second)) result.events.push_back(failed(id, kCapacityReason));
      continue;
    }
    if (!w.budget_left()) {
      // The record stays and is read again at the next launch.
      w.budget_stop = true;
      continue;
    }
    // The failure event is tied to the charged deletion. An id skipped for lack of budget raises
    // no event now, as its record will be read again.
    w.charge();
    if (auto parsed = core::parse_message_id(id)) clear_pending_message_entry(ctx, *parsed);
    result.events.push_back(failed(id, kCapacityReason));
  }
  if (w.walk_stop)
    KLOG_WARN(kStorageLogTarget,
              "Pending message store held more queued entries than one restore may walk; the remainder is left on "
              "disk for a later launch",
              {"examined", std::to_string(w.examined)}, {"cap", std::to_string(kPendingRestoreListCap)});
  if (w.budget_stop)
    KLOG_WARN(kStorageLogTarget,
              "Pending message restore spent its per-launch delete budget; the remainder is left on disk for a later "
              "launch",
              {"deleted", std::to_string(w.share.attempted)}, {"budget", std::to_string(kLaunchDeleteBudget)});
  if (w.write_stop)
    KLOG_WARN(kStorageLogTarget,
              "Legacy pending migration reached its per-launch write budget; the remaining queues are left on disk for "
              "a later launch",
              {"cap", std::to_string(kLegacyMigrationWriteCap)});
  for (std::string& id : w.undeliverable) result.events.push_back(failed(std::move(id), kInvalidRecipientReason));
  // Runs after the migration, because only then is it settled which legacy records were held back.
  for (const std::string& key : w.unrecoverable) {
    // A copy held in a legacy record that stays on disk is not lost.
    if (auto dup = w.legacy_duplicates.find(key); dup != w.legacy_duplicates.end() && w.held_back.contains(dup->second))
      continue;
    result.events.push_back(pending_entry_loss_event(key, kLostReason));
  }
  for (const std::string& recipient : w.dropped_legacy)
    KLOG_WARN(kStorageLogTarget, "Persisted legacy pending queue was unreadable and has been dropped",
              {"recipient", recipient});
  // No message ids came out of a dropped queue, so a single event per recipient stands for all it
  // held.
  for (const std::string& recipient : w.dropped_legacy)
    result.events.push_back(protocol::event::ConvergenceDiag{std::string(kPendingStateLostStage), recipient,
                                                             std::string(kLegacyDroppedDetail)});

  // Messages that waited through the downtime past their lifetime go now.
  const std::int64_t now_ms = ctx.env ? ctx.env->wall_clock_ms() : 0;
  // The unsigned difference is the distance from the smallest 64-bit signed value to now_ms; at
  // now_ms 0 that is 2 to the power 63. A lifetime longer than this skips the step, and nothing
  // expires.
  const std::uint64_t above_min =
      static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  if (lifetime_ms <= above_min) {
    const auto cutoff = base::UtcDateTime::from_unix_ms(now_ms - static_cast<std::int64_t>(lifetime_ms));
    for (auto& [recipient, list] : result.lists) {
      std::erase_if(list, [&](const core::PendingMessage& m) {
        // The cutoff itself counts as expired: at now 10000 with a lifetime of 3000 it is 7000, so
        // a message queued at 7000 goes and one queued at 7001 stays.
        if (m.queued_at > cutoff) return false;
        // Each message still listed has its own record by now, either read from one or migrated.
        // This deletion is not charged to the budget.
        clear_pending_message_entry(ctx, m.message_id);
        result.events.push_back(failed(id_text(m), kLifetimeReason));
        return true;
      });
    }
    std::erase_if(result.lists, [](const auto& entry) { return entry.second.empty(); });
  }
  // result is a reference into w, so without the move the return would copy the lists and events.
  return std::move(result);
}

}  // namespace kestrane::persistence
