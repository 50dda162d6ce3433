#pragma once

// What the persistence writers and readers are handed: the two stores (set
// by MLS initialisation; absent before it), the record key, and the source
// of time and randomness.

#include <optional>

#include "base/env.h"
#include "protocol_api/ports/mls_storage.h"
#include "protocol_api/ports/protocol_state_store.h"
#include "protocol_api/storage/sealed_record.h"

namespace kestrane::persistence {

struct PersistContext {
  protocol::ProtocolStateStorageProvider* state_store = nullptr;
  protocol::MlsStorage* secure_store = nullptr;
  // Installed only by MLS initialisation; without it sealed records are
  // neither written nor read.
  std::optional<protocol::RecordKey> record_key;
  base::Env* env = nullptr;

  ~PersistContext();
  void clear_record_key();
};

}  // namespace kestrane::persistence
