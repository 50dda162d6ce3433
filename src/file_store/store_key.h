#pragma once

// The host's store key and what is derived from it: the storage namespace
// that names the account directories, and the MLS store's two subkeys.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "crypto/secret_bytes.h"

namespace kestrane::file_store {

inline constexpr std::size_t kStoreKeySize = 32;

class StoreKeyError {
 public:
  enum class Kind : std::uint8_t { Unusable, SourceFailed };

  StoreKeyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  bool operator==(const StoreKeyError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// 32 bytes, never all zero; wiped when dropped.
class StoreKey {
 public:
  static std::expected<StoreKey, StoreKeyError> from_slice(base::ByteView bytes);
  static std::expected<StoreKey, StoreKeyError> new_key(const std::array<std::uint8_t, kStoreKeySize>& key);
  static std::expected<void, StoreKeyError> refuse_all_zero(const std::array<std::uint8_t, kStoreKeySize>& key);

  base::ByteView view() const { return bytes_.view(); }

 private:
  explicit StoreKey(std::span<const std::uint8_t, kStoreKeySize> bytes) : bytes_(bytes) {}
  crypto::Secret32 bytes_;
};

struct StoreSubkeys {
  crypto::Secret32 sealing;
  crypto::Secret32 naming;
};

inline constexpr std::string_view kNamespaceLabel = "kestrane-storage-v1";
inline constexpr std::string_view kNamespacePrefix = "account-";
inline constexpr std::size_t kNamespaceLength = 72;
// A fixed version label of the store: 41 printable ASCII bytes.
inline constexpr std::string_view kStoreKeySalt = "kestrane sealed file store subkeys, v1 --";

std::string derive_storage_namespace(std::string_view app_id, std::string_view user_id);
StoreSubkeys derive_store_keys(const StoreKey& key, std::string_view storage_namespace);
crypto::Secret32 expand_store_subkey(base::ByteView prk, std::string_view label, std::string_view storage_namespace);

}  // namespace kestrane::file_store
