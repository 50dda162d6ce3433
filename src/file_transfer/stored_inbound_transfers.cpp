#include "file_transfer/stored_inbound_transfers.h"

#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::file_transfer {

using persistence::kInboundTransfersKeyType;

bool StoredInboundTransfers::note(const persistence::PersistContext& p, const TransferKey& key,
                                  const std::string& file_name, bool data_layer) {
  if (!p.state_store || !p.record_key) return true;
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
  stored_.insert_or_assign(key, data_layer);
  return true;
}

void StoredInboundTransfers::settle(const persistence::PersistContext& p,
                                    const std::function<bool(const TransferKey&)>& live) {
  for (auto it = stored_.begin(); it != stored_.end();) {
    if (live(it->first) || interrupted_.contains(it->first)) {
      ++it;
      continue;
    }
    if (p.state_store) {
      if (auto removed =
              p.state_store->remove(kInboundTransfersKeyType, persistence::inbound_transfer_key(it->first.sender,
                                                                                               it->first.file_id));
          !removed) {
        // Kept: the next settle tries again.
        KLOG_WARN(persistence::kStorageLogTarget, "Failed to clear an inbound transfer record",
                  {"file_id", it->first.file_id}, {"error", removed.error().display()});
        ++it;
        continue;
      }
    }
    it = stored_.erase(it);
  }
}

void StoredInboundTransfers::restore(const persistence::PersistContext& p, persistence::DeleteBudget& share) {
  if (!p.state_store) return;
  auto listed = p.state_store->list_keys(kInboundTransfersKeyType);
  if (!listed) return;
  for (const std::string& key_text : *listed) {
    auto read = persistence::load_protocol_state_record(p, *p.state_store, kInboundTransfersKeyType, key_text, &share);
    if (!read) continue;
    const auto* found = std::get_if<persistence::ReadFound>(&*read);
    if (!found) continue;
    auto record = persistence::InboundTransferRecord::from_json(base::as_chars(found->value));
    if (!record || persistence::inbound_transfer_key(record->sender, record->file_id) != key_text) {
      KLOG_WARN(persistence::kStorageLogTarget, "Dropping an unreadable inbound transfer record", {"key", key_text});
      if (persistence::DeleteBudget::try_spend(&share)) (void)p.state_store->remove(kInboundTransfersKeyType, key_text);
      continue;
    }
    const TransferKey key{record->sender, record->file_id};
    stored_.insert_or_assign(key, record->data_layer);
    interrupted_.insert_or_assign(key, std::move(*record));
  }
}

void StoredInboundTransfers::forget_restored() {
  for (const auto& [key, record] : interrupted_) stored_.erase(key);
  interrupted_.clear();
}

std::vector<persistence::InboundTransferRecord> StoredInboundTransfers::take_interrupted() {
  std::vector<persistence::InboundTransferRecord> out;
  out.reserve(interrupted_.size());
  for (auto& [key, record] : interrupted_) out.push_back(std::move(record));
  interrupted_.clear();
  return out;
}

}  // namespace kestrane::file_transfer
