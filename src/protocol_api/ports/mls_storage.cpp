/*
 * Words a storage error for people and builds two bulk operations on the store's load, list_keys
 * and remove, so an implementation gets them without code of its own.
 */
#include "protocol_api/ports/mls_storage.h"

namespace kestrane::protocol {

std::string MlsStorageError::display() const {
  switch (kind_) {
    case Kind::StoreFailed: return "Failed to store data: " + text_;
    case Kind::LoadFailed: return "Failed to load data: " + text_;
    case Kind::DeleteFailed: return "Failed to delete data: " + text_;
    case Kind::KeyNotFound: return "Key not found: " + text_;
    case Kind::CorruptedData: return "Corrupted data: " + text_;
    case Kind::Unavailable: return "Storage unavailable: " + text_;
  }
  return text_;
}

MlsStorageResult<bool> MlsStorage::contains(std::string_view label, std::string_view key) {
  // Reads the whole value just to test for it; a failed load comes back as the error, never as
  // false.
  auto value = load(label, key);
  if (!value) return std::unexpected(value.error());
  return value->has_value();
}

MlsStorageResult<void> MlsStorage::remove_all(std::string_view label) {
  auto keys = list_keys(label);
  if (!keys) return std::unexpected(keys.error());
  // The keys were listed beforehand, so removals don't disturb the loop; a label without keys
  // succeeds.
  for (const auto& key : *keys) {
    if (auto removed = remove(label, key); !removed) return removed;
  }
  return {};
}

}  // namespace kestrane::protocol
