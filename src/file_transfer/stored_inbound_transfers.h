#pragma once

// Which inbound transfers have a stored record
// (persistence/inbound_transfer_records.h), and the rules over them. A
// transfer is recorded before the acknowledgement of its first chunk leaves,
// and its record goes once its assembly is gone (completed, refused,
// cancelled, expired).
//
// A record found at MLS initialisation is a transfer whose acknowledged
// chunks were lost with the process; its sender will not send those again
// unless it starts the whole transfer over (a resume after its own restart
// does). Such a transfer is held here as interrupted and taken again only
// from its start, in order: a chunk is admitted only when every chunk before
// it has arrived since. So whatever is acknowledged after the restart is a
// prefix this device holds, and a sender that carries on where it was gets
// nothing acknowledged and cannot report the file sent. One that has not
// started over within the stale limit ends.
//
// Without a store nothing is written: nothing would survive a restart either.
// No lock of its own: the module runs under the handle's inner lock.

#include <cstdint>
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
  // Removes the record of every transfer `live` no longer holds, except an
  // interrupted one that has not started over.
  void settle(const persistence::PersistContext& p, const std::function<bool(const TransferKey&)>& live);

  // Reads every stored record back as an interrupted transfer, waiting from
  // `now_ns`; an unreadable one, and one of a transfer that `ended` (its
  // file was kept before its record went), is deleted within `share`.
  // Undone by `forget_restored`.
  void restore(const persistence::PersistContext& p, persistence::DeleteBudget& share, std::uint64_t now_ns,
               const std::function<bool(const TransferKey&)>& ended);
  void forget_restored();
  // Whether the chunk may be admitted: any chunk of a transfer that is not
  // interrupted, else one no further than the next in order.
  bool admits(const TransferKey& key, std::uint32_t index) const;
  // An admitted chunk was accepted at `now_ns`.
  void accepted(const TransferKey& key, std::uint32_t index, std::uint64_t now_ns);
  // The interrupted transfers that have not started over within `limit_ns`
  // of their restore: their records are deleted and they are returned.
  std::vector<persistence::InboundTransferRecord> expire_interrupted(const persistence::PersistContext& p,
                                                                     std::uint64_t now_ns, std::uint64_t limit_ns);

 private:
  struct Interrupted {
    persistence::InboundTransferRecord record;
    std::uint32_t next = 0;        // the chunk it takes next; 0 until it starts over
    std::uint64_t last_ns = 0;     // monotonic: restored, or its last accepted chunk
  };
  bool remove_record(const persistence::PersistContext& p, const TransferKey& key);

  std::map<TransferKey, bool> stored_;  // -> the data layer's
  std::map<TransferKey, Interrupted> interrupted_;
};

}  // namespace kestrane::file_transfer
