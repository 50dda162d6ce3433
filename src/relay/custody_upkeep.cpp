// What happens to held frames after their deposit: restore at start-up,
// expiry, redelivery toward neighbours, and erasure.

#include <algorithm>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "base/log.h"
#include "relay/custodian.h"
#include "persistence/persist_gate.h"
#include "protocol/encryption_capability.h"
#include "relay/relay_module.h"
#include "router/battery_gate.h"

namespace kestrane::relay {
namespace {

using protocol::CustodyConfig;
using protocol::LinkNeighbor;
using protocol::ProtocolError;
using protocol::ProtocolStateError;
using protocol::ProtocolStateStorageProvider;
using protocol::RelayConfig;
using protocol::RelayPriority;

constexpr std::int64_t kUpkeepI64Max = std::numeric_limits<std::int64_t>::max();
// Bounds offered_to for each frame. Once it is reached, only the recipient can still be offered
// that frame.
constexpr std::size_t kMaxOfferedNeighbors = 64;

std::uint64_t upkeep_sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Holds the difference at the end of the signed range when it does not fit. A very negative
// since_ms gives the maximum age, while now -2 and since at the maximum gives the minimum. A time
// in the future gives a negative age, which never exceeds a hold.
std::int64_t age_of(std::int64_t now_ms, std::int64_t since_ms) {
  std::int64_t age;
  if (__builtin_sub_overflow(now_ms, since_ms, &age)) age = since_ms < 0 ? kUpkeepI64Max : std::numeric_limits<std::int64_t>::min();
  return age;
}

struct RestoredCustody {
  std::string key;
  CustodyRecord record;
};

bool upkeep_relaying_on(const RelayConfig& relay) {
  return relay.enabled && relay.priority != static_cast<std::uint8_t>(RelayPriority::Off);
}

}  // namespace

void delete_custody_record(ProtocolStateStorageProvider* store, const core::MessageId& id) {
  if (!store) return;
  // The display form of the id is the storage key, the same text restore_custody_records compares
  // with the key it finds.
  const std::string key = core::display_message_id(id);
  if (auto r = store->remove(kCustodyEntriesKeyType, key); !r)
    KLOG_WARN(kCustodianTarget, "Failed to delete a custody record", {"message_id", key},
              {"error", r.error().display()});
}

// Takes the key as the store listed it, for records whose content cannot be relied on to give an
// id.
void delete_custody_record_key(ProtocolStateStorageProvider* store, const std::string& key) {
  if (!store) return;
  if (auto r = store->remove(kCustodyEntriesKeyType, key); !r)
    KLOG_WARN(kCustodianTarget, "Failed to delete a custody record", {"key", key}, {"error", r.error().display()});
}

// Rebuilds the in-memory holdings from the store in three passes: read and check the records, sort
// them by acceptance, then insert those that fit the limits. Problems with single records are
// logged or counted and never stop the rest. Deletions go through the budget, and a record it does
// not cover stays stored.
void RelayModule::restore_custody_records(persistence::DeleteBudget* budget) {
  const persistence::PersistContext persist = views_.storage.persist_context();
  ProtocolStateStorageProvider* store = persist.state_store;
  if (!store) return;
  auto listed = store->list_keys(kCustodyEntriesKeyType);
  if (!listed) {
    KLOG_WARN(kCustodianTarget, "Failed to list custody records", {"error", listed.error().display()});
    return;
  }
  if (listed->empty()) return;
  CustodyStore& custody = custody_;
  const CustodyConfig& cfg = custody.config();
  // Limits how many listed keys are looked at: max_entries of 100 gives 400, and 0 gives 1. The
  // division test keeps the multiplication from wrapping.
  const std::uint64_t scan = std::max<std::uint64_t>(
      cfg.max_entries > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : cfg.max_entries * 4,
      1);
  std::vector<std::string> keys(listed->begin(),
                                listed->begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(scan, listed->size())));
  // False means the budget refused and the record is still stored. True means the deletion was
  // tried; a failure in the store is only logged.
  auto drop_key = [&](const std::string& key) -> bool {
    if (!persistence::DeleteBudget::try_spend(budget)) return false;
    delete_custody_record_key(store, key);
    return true;
  };

  std::uint64_t restored = 0, expired = 0, deferred = 0;
  // With custody off nothing is loaded, and the records are erased without being read.
  if (!cfg.enabled) {
    std::uint64_t erased = 0;
    for (const std::string& key : keys) {
      if (drop_key(key))
        ++erased;
      else
        ++deferred;
    }
    if (erased + deferred > 0)
      KLOG_INFO(kCustodianTarget, "Erased custody records left by a launch with custody enabled",
                {"erased", std::to_string(erased)}, {"deferred", std::to_string(deferred)});
    return;
  }

  const std::int64_t now = env_->wall_clock_ms();
  const std::int64_t hold = custody.hold_ms();
  std::vector<RestoredCustody> kept;
  for (const std::string& key : keys) {
    auto read = persistence::load_protocol_state_record(persist, *store, kCustodyEntriesKeyType, key, budget);
    // A failed read does not show that the record is bad, so it is kept, unlike one that was read
    // but does not parse.
    if (!read) {
      KLOG_DEBUG(kCustodianTarget, "Custody record could not be read; leaving it", {"key", key},
                 {"error", read.error().display()});
      continue;
    }
    const auto* found = std::get_if<persistence::ReadFound>(&*read);
    if (!found) continue;
    auto record = CustodyRecord::from_json(std::string_view(reinterpret_cast<const char*>(found->value.data()),
                                                            found->value.size()));
    if (!record) {
      KLOG_WARN(kCustodianTarget, "Dropping a corrupted custody record", {"key", key},
                {"error", record.error().display()});
      drop_key(key);
      continue;
    }
    if (record->version != 1) {
      KLOG_WARN(kCustodianTarget, "Dropping a custody record of an unknown version", {"key", key},
                {"version", std::to_string(record->version)});
      drop_key(key);
      continue;
    }
    const std::string id_text = core::display_message_id(record->message.id);
    // Later deletions build the key from the message id, so a record under a different key would
    // never be reached by them.
    if (key != id_text) {
      KLOG_WARN(kCustodianTarget, "Dropping a custody record filed under another id", {"key", key},
                {"message_id", id_text});
      drop_key(key);
      continue;
    }
    // Capped before the cast so that a huge stored time becomes a far future one and not a
    // negative one.
    const std::int64_t accepted = record->accepted_at_ms > static_cast<std::uint64_t>(kUpkeepI64Max)
                                      ? kUpkeepI64Max
                                      : static_cast<std::int64_t>(record->accepted_at_ms);
    // An age equal to the hold is still within it: with a hold of 60000, 60000 is kept and 60001
    // is dropped.
    if (age_of(now, accepted) > hold) {
      if (drop_key(key))
        ++expired;
      else
        ++deferred;
      continue;
    }
    kept.push_back(RestoredCustody{key, std::move(*record)});
  }

  // Oldest first, because the store takes the order of insertion as acceptance order and because
  // the limits below then turn away the newest. Equal times fall back to the id text, so the
  // result does not depend on how the store lists its keys.
  std::stable_sort(kept.begin(), kept.end(), [](const RestoredCustody& a, const RestoredCustody& b) {
    if (a.record.accepted_at_ms != b.record.accepted_at_ms) return a.record.accepted_at_ms < b.record.accepted_at_ms;
    return core::display_message_id(a.record.message.id) < core::display_message_id(b.record.message.id);
  });

  // The depositor's tier cannot be told at start-up: the larger limits apply.
  const std::uint64_t entry_limit = std::max(cfg.max_entries_per_depositor, cfg.stranger_max_entries);
  // With limits of 1000 for depositors and 200 for strangers, 1000 is used for everyone here.
  const std::uint64_t byte_limit = std::max(cfg.max_bytes_per_depositor, cfg.stranger_max_bytes);
  for (RestoredCustody& r : kept) {
    // Already held: its stored record is that entry's own, so it stays.
    if (custody.holds(r.record.message.id)) continue;
    const std::uint64_t s = custody_size_of(r.record.message);
    const DepositorUsage row = custody.usage_of(r.record.depositor);
    // The counts are those before this frame, hence >=, while the byte sums include it, hence >. A
    // frame that fills the byte limit exactly still fits. A later, smaller frame may fit after a
    // larger one was turned away.
    if (row.count >= entry_limit || upkeep_sat_add(row.bytes, s) > byte_limit || custody.total_entries() >= cfg.max_entries ||
        upkeep_sat_add(custody.total_bytes(), s) > cfg.max_bytes) {
      if (!drop_key(r.key)) ++deferred;
      continue;
    }
    const std::int64_t accepted = static_cast<std::int64_t>(std::min<std::uint64_t>(r.record.accepted_at_ms, kUpkeepI64Max));
    // The record does not keep offers or a waiting copy, so a restored frame starts with neither
    // and may be offered to any neighbour again.
    custody.insert(CustodyEntry{std::move(r.record.message), std::move(r.record.depositor),
                                std::move(r.record.custody_class), std::nullopt, {}, accepted, s});
    ++restored;
  }
  KLOG_INFO(kCustodianTarget, "Restored custody records", {"restored", std::to_string(restored)},
            {"expired", std::to_string(expired)}, {"deferred", std::to_string(deferred)});
}

// Uses the same age test as the restore. Frames leave memory first and their records afterwards,
// so a deletion that fails does not keep a frame in custody.
void RelayModule::expire_custody(std::int64_t now_ms) {
  CustodyStore& custody = custody_;
  if (custody.empty()) return;
  const std::int64_t hold = custody.hold_ms();
  std::vector<core::MessageId> expired;
  for (const core::MessageId& id : custody.held_in_order()) {
    const CustodyEntry* e = custody.find(id);
    // Ids are gathered first and removed in a second loop, so the entry pointer is not used after
    // a removal.
    if (e && age_of(now_ms, e->accepted_at_ms) > hold) expired.push_back(id);
  }
  for (const core::MessageId& id : expired) {
    custody.remove(id);
    bump(custody.counters().expired);
  }
  ProtocolStateStorageProvider* store = views_.storage.persist_context().state_store;
  for (const core::MessageId& id : expired) delete_custody_record(store, id);
  if (!expired.empty())
    KLOG_DEBUG(kCustodianTarget, "Expired held frames at the end of their hold",
               {"count", std::to_string(expired.size())});
}

// Offers held frames, oldest first, to one linked neighbour by putting copies in the relay queue.
// The entry stays in custody meanwhile, with queued_toward set. custody_redelivered,
// custody_handed_on or release_custody_redelivery then settles what became of the copy.
void RelayModule::queue_custody_redeliveries(const std::string& neighbor) {
  CustodyStore& custody = custody_;
  const RelayConfig& relay_config = config_.relay;
  if (!custody.config().enabled || custody.empty() || !upkeep_relaying_on(relay_config)) return;
  const std::vector<LinkNeighbor> links = views_.links.mesh_link_peers();
  // The neighbour must be among the current mesh links; otherwise no frame is marked as offered to
  // it.
  if (std::none_of(links.begin(), links.end(), [&](const LinkNeighbor& l) { return l.peer_id == neighbor; })) return;
  if (!router::reading_permits_carrying(views_.links.battery_reading(), relay_config)) return;

  router::MeshRelayState& relay = relay_;
  for (const core::MessageId& id : custody.held_in_order()) {
    CustodyEntry* e = custody.find(id);
    // The depositor is not offered its own frame back, and a frame has at most one copy marked as
    // waiting at a time.
    if (!e || e->depositor == neighbor || e->queued_toward) continue;
    const bool to_recipient = e->message.recipient.as_str() == neighbor;
    // The recipient is exempt from both tests, so a copy for it that was dropped can be queued
    // again.
    if (!to_recipient && (e->offered_to.contains(neighbor) || e->offered_to.size() >= kMaxOfferedNeighbors)) continue;

    const std::uint64_t now = env_->monotonic_ns();
    // A refusal skips just this frame; the loop goes on to the next one.
    if (!relay.peer_budget_take(neighbor, now)) continue;
    // When the queue is full and no room can be made for this priority, the whole pass ends and
    // the remaining frames keep their state for a later call.
    if (relay.queue().size() >= relay.tunables().queue_capacity &&
        !relay.relay_queue_make_room(e->message.priority, now))
      return;
    // The neighbour is stored as the redelivery target, which is also how erase_custody recognises
    // these copies.
    relay.queue().push_back(router::RelayQueueEntry{e->message, {}, std::nullopt, std::nullopt, neighbor, now});
    // Marked only once the copy is queued, so a frame passed over above does not count as offered.
    e->offered_to.insert(neighbor);
    e->queued_toward = neighbor;
    KLOG_DEBUG(kCustodianTarget, "Queued a held frame toward a neighbor", {"message_id", core::display_message_id(id)},
               {"neighbor", neighbor}, {"cause", "custody_redelivery"});
  }
}

void RelayModule::custody_redelivered(const core::MessageId& id) {
  // A frame no longer held ends the call here, so a repeated report neither counts twice nor
  // deletes again.
  if (!custody_.remove(id)) return;
  bump(custody_.counters().delivered);
  delete_custody_record(views_.storage.persist_context().state_store, id);
}

// Empties memory first, then the store. A storage failure does not stop the later deletions, and
// the caller gets an error at the end although memory is already cleared. Without a store it
// succeeds.
std::expected<void, ProtocolError> RelayModule::erase_custody() {
  const std::vector<core::MessageId> ids = custody_.clear();
  // Copies queued from custody would otherwise still go out after the erasure. Entries without a
  // redelivery target stay in the queue.
  std::erase_if(relay_.queue(), [](const router::RelayQueueEntry& e) { return e.redelivery_target.has_value(); });
  holders_.clear();

  std::optional<std::string> first_error;
  if (ProtocolStateStorageProvider* store = views_.storage.persist_context().state_store) {
    auto keep = [&](const ProtocolStateError& e) { protocol::remember_first_error(first_error, e); };
    // The known ids go first, so they are tried even if listing the keys fails.
    for (const core::MessageId& id : ids)
      if (auto r = store->remove(kCustodyEntriesKeyType, core::display_message_id(id)); !r) keep(r.error());
    auto listed = store->list_keys(kCustodyEntriesKeyType);
    if (!listed) {
      keep(listed.error());
    } else {
      // Catches records that are not held in memory, such as those a restore left unread or
      // deferred.
      for (const std::string& key : *listed)
        if (auto r = store->remove(kCustodyEntriesKeyType, key); !r) keep(r.error());
    }
  }
  if (first_error) return std::unexpected(ProtocolError::internal(kEraseCustodyFailed + *first_error));
  return {};
}

}  // namespace kestrane::relay
