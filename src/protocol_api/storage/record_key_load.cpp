/*
 * Reads the per-install record key and sorts the result into present, absent, invalid or failed,
 * so that a caller can tell a key to regenerate from a store it must leave alone. The loaded
 * buffer and the local copy are zeroed before the outcome is returned.
 */
#include "protocol_api/storage/record_key_load.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/secret_bytes.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kWrongKeyLength = "stored key is {} bytes, expected {}";

// The whole allocation, not only the bytes in use.
void wipe(base::Bytes& buffer) {
  // Growing to the capacity does not reallocate, so stale bytes past the old size are zeroed too.
  buffer.resize(buffer.capacity());
  crypto::secure_zero(buffer);
  buffer.clear();
}

}  // namespace

RecordKeyPresent::~RecordKeyPresent() { crypto::secure_zero(key); }

RecordKeyLoad load_protocol_state_record_key(MlsStorage& secure_store) {
  auto loaded = secure_store.load(kRecordKeyType, kRecordKeyId);
  if (!loaded) {
    if (loaded.error().kind() == MlsStorageError::Kind::CorruptedData)
      return RecordKeyInvalid{loaded.error().text()};
    return RecordKeyFailed{std::move(loaded.error())};
  }
  if (!loaded->has_value()) return RecordKeyAbsent{};
  base::Bytes& value = **loaded;
  const std::size_t length = value.size();
  RecordKeyLoad outcome = RecordKeyAbsent{};
  if (length == kRecordKeySize) {
    RecordKey key;
    std::copy(value.begin(), value.end(), key.begin());
    // Built in place, so no temporary outcome holds a further copy of the key.
    outcome.emplace<RecordKeyPresent>(key);
    crypto::secure_zero(key);
  } else {
    outcome = RecordKeyInvalid{fmt::format(kWrongKeyLength, length, kRecordKeySize)};
  }
  wipe(value);
  return outcome;
}

}  // namespace kestrane::protocol
