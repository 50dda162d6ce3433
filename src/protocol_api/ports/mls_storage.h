#pragma once

// The secure store the MLS layer keeps its state in (the host's provider
// behind the exported interface's adapter, or the sealed MLS file store);
// the per-install record key lives here too.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kestrane::protocol {

class MlsStorageError {
 public:
  enum class Kind : std::uint8_t { StoreFailed, LoadFailed, DeleteFailed, KeyNotFound, CorruptedData, Unavailable };

  MlsStorageError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;

  bool operator==(const MlsStorageError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using MlsStorageResult = std::expected<T, MlsStorageError>;

class MlsStorage {
 public:
  virtual ~MlsStorage() = default;
  virtual MlsStorageResult<void> store(std::string_view label, std::string_view key, base::ByteView value) = 0;
  // Nothing when no value is stored under the address.
  virtual MlsStorageResult<std::optional<base::Bytes>> load(std::string_view label, std::string_view key) = 0;
  // The host's "delete".
  virtual MlsStorageResult<void> remove(std::string_view label, std::string_view key) = 0;
  virtual MlsStorageResult<std::vector<std::string>> list_keys(std::string_view label) = 0;

  // Built on the four above; an empty value counts as present.
  virtual MlsStorageResult<bool> contains(std::string_view label, std::string_view key);
  // Stops at the first failing removal; keys removed before it stay removed.
  virtual MlsStorageResult<void> remove_all(std::string_view label);
};

}  // namespace kestrane::protocol
