#pragma once

// Loading the per-install record key from the secure store. The key is
// stored there as its raw 32 bytes under one fixed address.

#include <string>
#include <variant>

#include "protocol_api/ports/mls_storage.h"
#include "protocol_api/storage/sealed_record.h"

namespace kestrane::protocol {

inline constexpr const char* kRecordKeyType = "protocol_state_record_key";
inline constexpr const char* kRecordKeyId = "current";

// The store held exactly a key. The copy is wiped when the outcome goes.
struct RecordKeyPresent {
  RecordKey key{};

  RecordKeyPresent() = default;
  explicit RecordKeyPresent(const RecordKey& k) : key(k) {}
  RecordKeyPresent(const RecordKeyPresent&) = default;
  RecordKeyPresent& operator=(const RecordKeyPresent&) = default;
  ~RecordKeyPresent();
};

// Nothing is stored at the key's address.
struct RecordKeyAbsent {};

// A value is stored but cannot be a key: wrong length, or the store reports
// it corrupted. Such a key is regenerated.
struct RecordKeyInvalid {
  std::string reason;
};

// The store could not be read; the stored key, if any, must be left alone.
struct RecordKeyFailed {
  MlsStorageError error;
};

using RecordKeyLoad = std::variant<RecordKeyPresent, RecordKeyAbsent, RecordKeyInvalid, RecordKeyFailed>;

// One load from `secure_store`; the loaded buffer is wiped before it is freed.
RecordKeyLoad load_protocol_state_record_key(MlsStorage& secure_store);

}  // namespace kestrane::protocol
