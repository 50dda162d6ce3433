#pragma once

// Which inbound transfers have a stored record
// (persistence/inbound_transfer_records.h), and the rules over them. A
// transfer is recorded before the acknowledgement of its first chunk leaves,
// and its record goes once its assembly is gone (completed, refused,
// cancelled, expired). A record found at MLS initialisation is a transfer
// whose acknowledged chunks were lost with the process: it is held here as
// interrupted, its chunks are refused (so never acknowledged, and its sender
// cannot report it sent), and the module ends it at its next tick.
//
// Without a store nothing is written: nothing would survive a restart either.
// No lock of its own: the module runs under the handle's inner lock.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_transfer/file_transfer_manager.h"
#include "persistence/inbound_transfer_records.h"
#include "persistence/persist_context.h"
#include "persistence/read_gate.h"

namespace kestrane::file_transfer {

class StoredInboundTransfers {
 public:
  // Writes the transfer's record unless it is stored already as it is (a
  // chunk 0 arriving late may show it to be the data layer's). True when
  // stored or when there is no store; false when the store refused it.
  bool note(const persistence::PersistContext& p, const TransferKey& key, const std::string& file_name,
            bool data_layer);
  // Removes the record of every transfer `live` no longer holds and that is
  // not held as interrupted.
  void settle(const persistence::PersistContext& p, const std::function<bool(const TransferKey&)>& live);

  // Reads every stored record back as an interrupted transfer; an unreadable
  // one is deleted within `share`. Undone by `forget_restored`.
  void restore(const persistence::PersistContext& p, persistence::DeleteBudget& share);
  void forget_restored();
  bool interrupted(const TransferKey& key) const { return interrupted_.contains(key); }
  // The interrupted transfers, handed over once: their records go at the
  // next settle.
  std::vector<persistence::InboundTransferRecord> take_interrupted();

 private:
  std::map<TransferKey, bool> stored_;  // -> the data layer's
  std::map<TransferKey, persistence::InboundTransferRecord> interrupted_;
};

}  // namespace kestrane::file_transfer
