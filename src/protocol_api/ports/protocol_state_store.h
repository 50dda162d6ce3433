#pragma once

// The protocol-state store as the library sees it: the host's provider
// behind the exported interface's adapter, or the sealed state file store.
// Values are opaque bytes under a key type and a key id.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kestrane::protocol {

class ProtocolStateError {
 public:
  enum class Kind : std::uint8_t { NotFound, Corrupted, StoreFailed, LoadFailed, DeleteFailed };

  ProtocolStateError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string display() const;

  bool operator==(const ProtocolStateError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using StateResult = std::expected<T, ProtocolStateError>;

// How a write made now reaches the disk. A store that writes through makes
// each write as durable as it will be before the write returns (a host's
// provider); one that syncs in batches (the sealed state file store, once
// per call) owes a sync once an awaited write was made since its last one,
// and a write made while one is owed is in it.
enum class SyncDue : std::uint8_t { WritesThrough, Owed, NotOwed };

class ProtocolStateStorageProvider {
 public:
  virtual ~ProtocolStateStorageProvider() = default;
  virtual SyncDue sync_due() const { return SyncDue::WritesThrough; }
  virtual StateResult<void> store(std::string_view key_type, std::string_view key_id, base::ByteView value) = 0;
  // A write nothing leaving the library waits on (the clock's stride and the
  // seen set, rewritten on a schedule; the note that the host has an event):
  // a store that syncs in batches may let it wait for the next sync. Its
  // loss in a power cut costs at most an event raised again. Otherwise as
  // store and remove.
  virtual StateResult<void> store_unawaited(std::string_view key_type, std::string_view key_id, base::ByteView value) {
    return store(key_type, key_id, value);
  }
  virtual StateResult<void> remove_unawaited(std::string_view key_type, std::string_view key_id) {
    return remove(key_type, key_id);
  }
  // Nothing when no record is stored under the address.
  virtual StateResult<std::optional<base::Bytes>> load(std::string_view key_type, std::string_view key_id) = 0;
  // The host's "delete".
  virtual StateResult<void> remove(std::string_view key_type, std::string_view key_id) = 0;
  virtual StateResult<std::vector<std::string>> list_keys(std::string_view key_type) = 0;
};

}  // namespace kestrane::protocol
