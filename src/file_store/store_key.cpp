/*
 * Turns the host's 32 key bytes into the account's storage namespace and the two store subkeys.
 * Key bytes enter through from_slice or new_key, and both run the all-zero check before a StoreKey
 * exists, so derivation has no failure to report. The namespace goes into each subkey, so one
 * store key gives different subkeys for different accounts.
 */
#include "file_store/store_key.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "crypto/hmac.h"
#include "crypto/sha256.h"

namespace kestrane::file_store {
namespace {

constexpr const char* kLengthText = "a store key is {} bytes, got {}";
constexpr const char* kAllZeroText = "an all-zero store key is an unset buffer, not a key";

}  // namespace

std::string StoreKeyError::display() const {
  switch (kind_) {
    case Kind::Unusable: return "the configured store key is not usable: " + text_;
    case Kind::SourceFailed: return "the store key source failed: " + text_;
  }
  return text_;
}

// ORs the bytes together, so a single set bit anywhere is enough to pass.
std::expected<void, StoreKeyError> StoreKey::refuse_all_zero(const std::array<std::uint8_t, kStoreKeySize>& key) {
  std::uint8_t any = 0;
  for (auto b : key) any |= b;
  if (any == 0) return std::unexpected(StoreKeyError(StoreKeyError::Kind::Unusable, kAllZeroText));
  return {};
}

std::expected<StoreKey, StoreKeyError> StoreKey::from_slice(base::ByteView bytes) {
  if (bytes.size() != kStoreKeySize)
    return std::unexpected(
        StoreKeyError(StoreKeyError::Kind::Unusable, fmt::format(kLengthText, kStoreKeySize, bytes.size())));
  std::array<std::uint8_t, kStoreKeySize> copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  auto result = new_key(copy);
  // The result is held first so that the local copy is wiped whether new_key accepted or refused
  // it.
  crypto::secure_zero(copy);
  return result;
}

std::expected<StoreKey, StoreKeyError> StoreKey::new_key(const std::array<std::uint8_t, kStoreKeySize>& key) {
  if (auto refused = refuse_all_zero(key); !refused) return std::unexpected(refused.error());
  return StoreKey(std::span<const std::uint8_t, kStoreKeySize>(key));
}

// The zero bytes keep the fields apart: ids "ab" and "c" hash differently from "a" and "bc". The
// 8-character prefix and 64 hex digits make up the 72 of kNamespaceLength.
std::string derive_storage_namespace(std::string_view app_id, std::string_view user_id) {
  const std::uint8_t zero = 0;
  crypto::Sha256 hash;
  hash.update(base::as_bytes(kNamespaceLabel));
  hash.update({&zero, 1});
  hash.update(base::as_bytes(app_id));
  hash.update({&zero, 1});
  hash.update(base::as_bytes(user_id));
  return std::string(kNamespacePrefix) + base::to_hex(hash.finish());
}

// The first block of HKDF-Expand over SHA-256: label, zero byte and namespace are the info, and
// the closing 1 is the block counter. One block already gives the 32 bytes needed.
crypto::Secret32 expand_store_subkey(base::ByteView prk, std::string_view label, std::string_view storage_namespace) {
  const std::uint8_t zero = 0, one = 1;
  crypto::HmacSha256 mac(prk);
  mac.update(base::as_bytes(label)).update({&zero, 1}).update(base::as_bytes(storage_namespace)).update({&one, 1});
  auto block = mac.finish();
  crypto::Secret32 out{std::span<const std::uint8_t, 32>(block)};
  crypto::secure_zero(block);
  return out;
}

StoreSubkeys derive_store_keys(const StoreKey& key, std::string_view storage_namespace) {
  // The HKDF-Extract step: the salt is the HMAC key and the store key the message.
  auto prk_digest = crypto::hmac_sha256(base::as_bytes(kStoreKeySalt), key.view());
  crypto::Secret32 prk{std::span<const std::uint8_t, 32>(prk_digest)};
  crypto::secure_zero(prk_digest);
  return StoreSubkeys{expand_store_subkey(prk, "seal", storage_namespace),
                      expand_store_subkey(prk, "names", storage_namespace)};
}

}  // namespace kestrane::file_store
