#pragma once

// What the batch queue tests share: the in-memory store's names and a record key.

#include <cstdint>

#include "protocol_api/storage/sealed_record.h"
#include "testing/memory_stores.h"

namespace kestrane::telemetry::test {

using protocol::ProtocolStateError;
using testing::MemoryProtocolStateStore;
using testing::StoreOp;
using Kind = ProtocolStateError::Kind;

inline constexpr const char* kClaimLost =
    "the telemetry batch queue is owned by another pipe or was cleared; this pipe's batches stay in memory";

inline protocol::RecordKey key_of(std::uint8_t fill) {
  protocol::RecordKey key;
  key.fill(fill);
  return key;
}

}  // namespace kestrane::telemetry::test
