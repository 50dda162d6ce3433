/*
 * Turns failures of the RFC 9420 library into this layer's error, giving precedence to a storage
 * error carried inside.
 */
#include "mls/mls_error.h"

namespace kestrane::mls {

std::optional<MlsStorageError> storage_error_of(const rfc9420::Failure& error) {
  if (!error.storage) return std::nullopt;
  // A number past Unavailable falls back to it, so the cast stays in range.
  const auto kind = error.storage->kind <= static_cast<std::uint8_t>(MlsStorageError::Kind::Unavailable)
                        ? static_cast<MlsStorageError::Kind>(error.storage->kind)
                        : MlsStorageError::Kind::Unavailable;
  return MlsStorageError(kind, error.storage->text);
}

MlsError from_rfc9420(MlsError::Kind kind, const rfc9420::Failure& error, std::string_view prefix_text) {
  // With a storage error present, kind and prefix_text are dropped.
  if (auto storage = storage_error_of(error)) return MlsError::storage(std::move(*storage));
  return MlsError::text(kind, std::string(prefix_text) + error.display());
}

}  // namespace kestrane::mls
