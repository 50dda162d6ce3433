/*
 * Backs the two storage interfaces with plain maps that tests can also read and fill directly
 * through `records`. Each store, load, remove and list call first goes through `take`, which
 * counts it and may hand back a planted error before the map is touched, so a failed write or
 * removal leaves the records as they were. The protocol-state store also tracks which addresses
 * were last changed without waiting. There is no locking, so calls from several threads must be
 * serialised by the caller.
 */
#pragma once

// In-memory protocol-state and MLS stores for tests, with fault injection:
// a failure set for an operation is returned by its next call (or by every
// call while `sticky`), and every call is counted.

#include <map>
#include <set>
#include <optional>
#include <string>
#include <utility>

#include "protocol_api/ports/mls_storage.h"
#include "protocol_api/ports/protocol_state_store.h"

namespace kestrane::testing {

// The unawaited variants have no value of their own: they count and fail as Store and Remove.
enum class StoreOp { Store, Load, Remove, ListKeys };

template <class Error>
class StoreFaults {
 public:
  // Holds one fault per operation, not a queue: planting two one-shot failures for Load replaces
  // the first, and only one call fails.
  void fail(StoreOp op, Error error, bool sticky = false) { faults_.insert_or_assign(op, Fault{std::move(error), sticky}); }
  // Drops the planted faults but keeps the call counts.
  void clear() { faults_.clear(); }
  int calls(StoreOp op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

 protected:
  // The injected failure for this call, if any; counts the call.
  std::optional<Error> take(StoreOp op) {
    // Counted before the fault lookup, so failed calls are included in calls().
    ++calls_[op];
    auto it = faults_.find(op);
    if (it == faults_.end()) return std::nullopt;
    // Copied out first, because the erase below destroys the entry it refers to.
    Error error = it->second.error;
    if (!it->second.sticky) faults_.erase(it);
    return error;
  }

 private:
  struct Fault {
    Error error;
    bool sticky;
  };
  std::map<StoreOp, Fault> faults_;
  std::map<StoreOp, int> calls_;
};

// Records keyed by (key type or label, key id or key).
using StoredRecords = std::map<std::pair<std::string, std::string>, base::Bytes>;

class MemoryProtocolStateStore : public protocol::ProtocolStateStorageProvider,
                                 public StoreFaults<protocol::ProtocolStateError> {
 public:
  protocol::StateResult<void> store(std::string_view type, std::string_view id, base::ByteView value) override {
    if (auto e = take(StoreOp::Store)) return std::unexpected(*e);
    records[{std::string(type), std::string(id)}] = base::Bytes(value.begin(), value.end());
    unawaited.erase({std::string(type), std::string(id)});
    return {};
  }
  protocol::StateResult<void> store_unawaited(std::string_view type, std::string_view id, base::ByteView value) override {
    auto stored = store(type, id, value);
    // Must follow store(), which erases the mark as an awaited write would. A failed write leaves
    // an earlier mark in place.
    if (stored) unawaited.insert({std::string(type), std::string(id)});
    return stored;
  }
  protocol::StateResult<void> remove_unawaited(std::string_view type, std::string_view id) override {
    auto removed = remove(type, id);
    // Marks an address that no longer has a record, so `unawaited` is not a subset of the keys in
    // `records`.
    if (removed) unawaited.insert({std::string(type), std::string(id)});
    return removed;
  }
  protocol::SyncDue sync_due() const override { return due; }
  protocol::StateResult<std::optional<base::Bytes>> load(std::string_view type, std::string_view id) override {
    if (auto e = take(StoreOp::Load)) return std::unexpected(*e);
    auto it = records.find({std::string(type), std::string(id)});
    // A missing record is a success with an empty optional, not an error; a stored empty value
    // comes back as present but empty.
    if (it == records.end()) return std::optional<base::Bytes>{};
    return std::optional<base::Bytes>{it->second};
  }
  protocol::StateResult<void> remove(std::string_view type, std::string_view id) override {
    if (auto e = take(StoreOp::Remove)) return std::unexpected(*e);
    records.erase({std::string(type), std::string(id)});
    unawaited.erase({std::string(type), std::string(id)});
    return {};
  }
  protocol::StateResult<std::vector<std::string>> list_keys(std::string_view type) override {
    if (auto e = take(StoreOp::ListKeys)) return std::unexpected(*e);
    std::vector<std::string> keys;
    // The map is sorted by type and then id, so the keys come back in ascending order.
    for (const auto& [address, value] : records)
      if (address.first == type) keys.push_back(address.second);
    return keys;
  }

  StoredRecords records;
  // The addresses whose last write or removal nothing waited on.
  std::set<std::pair<std::string, std::string>> unawaited;
  // What the store says of its next sync (a host's provider writes through).
  protocol::SyncDue due = protocol::SyncDue::WritesThrough;
};

class MemoryMlsStorage : public protocol::MlsStorage, public StoreFaults<protocol::MlsStorageError> {
 public:
  protocol::MlsStorageResult<void> store(std::string_view label, std::string_view key, base::ByteView value) override {
    if (auto e = take(StoreOp::Store)) return std::unexpected(*e);
    records[{std::string(label), std::string(key)}] = base::Bytes(value.begin(), value.end());
    return {};
  }
  protocol::MlsStorageResult<std::optional<base::Bytes>> load(std::string_view label, std::string_view key) override {
    if (auto e = take(StoreOp::Load)) return std::unexpected(*e);
    auto it = records.find({std::string(label), std::string(key)});
    if (it == records.end()) return std::optional<base::Bytes>{};
    return std::optional<base::Bytes>{it->second};
  }
  protocol::MlsStorageResult<void> remove(std::string_view label, std::string_view key) override {
    if (auto e = take(StoreOp::Remove)) return std::unexpected(*e);
    // Erasing a key that is not there does nothing, so removing it twice succeeds.
    records.erase({std::string(label), std::string(key)});
    return {};
  }
  protocol::MlsStorageResult<std::vector<std::string>> list_keys(std::string_view label) override {
    if (auto e = take(StoreOp::ListKeys)) return std::unexpected(*e);
    std::vector<std::string> keys;
    for (const auto& [address, value] : records)
      if (address.first == label) keys.push_back(address.second);
    return keys;
  }

  StoredRecords records;
};

}  // namespace kestrane::testing
