/*
 * Keeps the store's inbound transfer records in step with two maps: `stored_` tracks the records
 * known to be written, and `interrupted_` holds the transfers read back by `restore`. `note` adds
 * a record and `settle` removes it once nothing needs it. After a restore, a chunk goes through
 * `admits` first and then `accepted`, which moves the expected index on; `expire_interrupted` ends
 * the transfers still waiting at index 0. Removal deletes from the store first and from the maps
 * only on success, so a failed delete is tried again later.
 */
#include "file_transfer/stored_inbound_transfers.h"

#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::file_transfer {

using persistence::kInboundTransfersKeyType;

bool StoredInboundTransfers::note(const persistence::PersistContext& p, const TransferKey& key,
                                  const std::string& file_name, bool data_layer) {
  // With no store or no record key there is nothing to write, and true lets the chunk be
  // acknowledged all the same.
  if (!p.state_store || !p.record_key) return true;
  // The flag only ever rises. Stored as false and now seen as true, the record is written again
  // under the same key; stored as true and now seen as false, it stays as it is.
  if (auto it = stored_.find(key); it != stored_.end() && (it->second || !data_layer)) return true;
  const persistence::InboundTransferRecord record{key.sender, key.file_id, file_name, data_layer};
  const std::string json = record.to_json();
  if (auto written = persistence::persist_protocol_state_record(
          p, *p.state_store, kInboundTransfersKeyType, persistence::inbound_transfer_key(key.sender, key.file_id),
          base::as_bytes(json));
      !written) {
    KLOG_WARN(persistence::kStorageLogTarget, "Failed to persist an inbound transfer record; its chunk is not acknowledged",
              {"file_id", key.file_id}, {"error", written.error().display()});
    return false;
  }
  // Reached only after a successful write, so a refused one leaves the map unchanged and the next
  // `note` tries again.
  stored_.insert_or_assign(key, data_layer);
  return true;
}

bool StoredInboundTransfers::remove_record(const persistence::PersistContext& p, const TransferKey& key) {
  // Having no store counts as removed, so the callers still drop their map entries.
  if (!p.state_store) return true;
  auto removed = p.state_store->remove(kInboundTransfersKeyType, persistence::inbound_transfer_key(key.sender, key.file_id));
  if (!removed) {
    // Kept: the next settle tries again.
    KLOG_WARN(persistence::kStorageLogTarget, "Failed to clear an inbound transfer record", {"file_id", key.file_id},
              {"error", removed.error().display()});
    return false;
  }
  return true;
}

void StoredInboundTransfers::settle(const persistence::PersistContext& p,
                                    const std::function<bool(const TransferKey&)>& live) {
  for (auto it = stored_.begin(); it != stored_.end();) {
    const auto waiting = interrupted_.find(it->first);
    // The order of the tests matters: `remove_record` deletes, so it must come last, reached only
    // for a transfer that is neither live nor waiting at index 0.
    if (live(it->first) || (waiting != interrupted_.end() && waiting->second.next == 0) || !remove_record(p, it->first)) {
      ++it;
      continue;
    }
    // A transfer that started over after a restart ended like any other.
    if (waiting != interrupted_.end()) interrupted_.erase(waiting);
    it = stored_.erase(it);
  }
}

void StoredInboundTransfers::restore(const persistence::PersistContext& p, persistence::DeleteBudget& share,
                                     std::uint64_t now_ns, const std::function<bool(const TransferKey&)>& ended) {
  if (!p.state_store) return;
  auto listed = p.state_store->list_keys(kInboundTransfersKeyType);
  // A failed listing restores nothing and deletes nothing.
  if (!listed) return;
  for (const std::string& key_text : *listed) {
    auto read = persistence::load_protocol_state_record(p, *p.state_store, kInboundTransfersKeyType, key_text, &share);
    if (!read) continue;
    const auto* found = std::get_if<persistence::ReadFound>(&*read);
    if (!found) continue;
    auto record = persistence::InboundTransferRecord::from_json(base::as_chars(found->value));
    // The key is rebuilt from the record's own sender and file id, so a record filed under a
    // different key is dropped like one that does not parse.
    if (!record || persistence::inbound_transfer_key(record->sender, record->file_id) != key_text) {
      KLOG_WARN(persistence::kStorageLogTarget, "Dropping an unreadable inbound transfer record", {"key", key_text});
      if (persistence::DeleteBudget::try_spend(&share)) (void)p.state_store->remove(kInboundTransfersKeyType, key_text);
      continue;
    }
    const TransferKey key{record->sender, record->file_id};
    if (ended(key)) {
      // Once the share is spent the record stays in the store, and is met again at the next
      // restore.
      if (persistence::DeleteBudget::try_spend(&share)) (void)p.state_store->remove(kInboundTransfersKeyType, key_text);
      continue;
    }
    // Both maps get the entry, so `settle` and `expire_interrupted` can find it. The flag is read
    // here because the next line moves the record away.
    stored_.insert_or_assign(key, record->data_layer);
    interrupted_.insert_or_assign(key, Interrupted{std::move(*record), 0, now_ns});
  }
}

void StoredInboundTransfers::forget_restored() {
  // Drops the restored entries from both maps but leaves their records in the store, where another
  // restore can read them. Transfers noted without being restored keep their entries.
  for (const auto& [key, entry] : interrupted_) stored_.erase(key);
  interrupted_.clear();
}

bool StoredInboundTransfers::admits(const TransferKey& key, std::uint32_t index) const {
  auto it = interrupted_.find(key);
  // With `next` at 2, chunks 0 and 1 pass as repeats, 2 passes as the next one, and 3 is refused
  // until 2 has been accepted.
  return it == interrupted_.end() || index <= it->second.next;
}

void StoredInboundTransfers::accepted(const TransferKey& key, std::uint32_t index, std::uint64_t now_ns) {
  auto it = interrupted_.find(key);
  if (it == interrupted_.end()) return;
  // A repeat of an earlier chunk leaves `next` alone but still renews the time below.
  if (index == it->second.next) ++it->second.next;
  it->second.last_ns = now_ns;
}

std::vector<persistence::InboundTransferRecord> StoredInboundTransfers::expire_interrupted(
    const persistence::PersistContext& p, std::uint64_t now_ns, std::uint64_t limit_ns) {
  std::vector<persistence::InboundTransferRecord> out;
  // A wait of exactly `limit_ns` is still kept. `now_ns` must not lie before the entry's
  // `last_ns`, as the unsigned difference would wrap to a huge wait. A record that cannot be
  // deleted keeps its transfer here, and it is not returned until a later call succeeds.
  for (auto it = interrupted_.begin(); it != interrupted_.end();) {
    // One that started over has an assembly, which expires like any other.
    if (it->second.next != 0 || now_ns - it->second.last_ns <= limit_ns || !remove_record(p, it->first)) {
      ++it;
      continue;
    }
    stored_.erase(it->first);
    // The record is moved out before the entry holding it is erased.
    out.push_back(std::move(it->second.record));
    it = interrupted_.erase(it);
  }
  return out;
}

}  // namespace kestrane::file_transfer
