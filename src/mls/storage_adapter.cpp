/*
 * Passes the MLS library's store, load and remove calls on to storage_ with label, key and value
 * unchanged, and turns a failure into the library's own type through carry_storage_error.
 */
#include "mls/storage_adapter.h"

namespace kestrane::mls {

rfc9420::Failure carry_storage_error(const protocol::MlsStorageError& error) {
  rfc9420::Failure e{rfc9420::ErrorCode::Storage, error.display()};
  // The kind travels as one byte beside the plain text, so the variant can be restored without
  // parsing the display string.
  e.storage = rfc9420::StorageFailure{static_cast<std::uint8_t>(error.kind()), error.text()};
  return e;
}

rfc9420::Result<void> MlsStorageAdapter::store(std::string_view label, std::string_view key,
                                               rfc9420::ByteView value) {
  auto stored = storage_->store(label, key, value);
  if (!stored) return std::unexpected(carry_storage_error(stored.error()));
  return {};
}

rfc9420::Result<std::optional<rfc9420::Bytes>> MlsStorageAdapter::load(std::string_view label,
                                                                        std::string_view key) {
  auto loaded = storage_->load(label, key);
  if (!loaded) return std::unexpected(carry_storage_error(loaded.error()));
  // An absent record is no failure: the empty optional is passed on as a success.
  return std::move(*loaded);
}

rfc9420::Result<void> MlsStorageAdapter::remove(std::string_view label, std::string_view key) {
  auto removed = storage_->remove(label, key);
  if (!removed) return std::unexpected(carry_storage_error(removed.error()));
  return {};
}

}  // namespace kestrane::mls
