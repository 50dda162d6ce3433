/*
 * Seals and opens single records and derives the names they are filed under. Sealing and opening
 * build the associated data with the same function, so a record opens only with the key and name
 * it was sealed with. The result is laid out as magic, nonce, then ciphertext with its tag, and
 * opening cuts it at the same offsets.
 */
#include "file_store/mls_record_seal.h"

#include <array>

#include "base/hex.h"
#include "crypto/aead.h"
#include "crypto/hmac.h"

namespace kestrane::file_store {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'K', 'M', 'S', '1'};
constexpr std::size_t kHeader = kMagic.size() + crypto::kAeadNonceSize;

// Big-endian, so the names do not depend on the machine: 258 is fed as six zero bytes, then 1 and
// 2.
void put_u64(crypto::HmacSha256& mac, std::uint64_t v) {
  std::array<std::uint8_t, 8> be{};
  for (int i = 7; i >= 0; --i, v >>= 8) be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  mac.update(be);
}

}  // namespace

base::Bytes file_record_aad(std::string_view name) {
  base::Bytes aad;
  aad.reserve(kMagic.size() + name.size());
  aad.insert(aad.end(), kMagic.begin(), kMagic.end());
  aad.insert(aad.end(), name.begin(), name.end());
  return aad;
}

std::expected<base::Bytes, crypto::CryptoError> seal_file_record(const crypto::Secret32& sealing_key,
                                                                 std::string_view name, base::ByteView plaintext,
                                                                 base::Env& env) {
  std::array<std::uint8_t, crypto::kAeadNonceSize> nonce{};
  env.random_bytes(nonce);
  auto sealed = crypto::aead_seal(crypto::AeadAlgorithm::ChaCha20Poly1305, sealing_key, nonce, file_record_aad(name),
                                  plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  base::Bytes out;
  out.reserve(kHeader + sealed->size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<crypto::SecretBytes> open_file_record(const crypto::Secret32& sealing_key, std::string_view name,
                                                    base::ByteView record) {
  // The length test must come first, as it keeps the comparison and both subspans within the
  // record. With a 4-byte magic, 12-byte nonce and 16-byte tag, a 32-byte record is an empty
  // plaintext.
  if (record.size() < kKms1Overhead || !std::equal(kMagic.begin(), kMagic.end(), record.begin())) return std::nullopt;
  auto plain = crypto::aead_open(crypto::AeadAlgorithm::ChaCha20Poly1305, sealing_key,
                                 record.subspan(kMagic.size(), crypto::kAeadNonceSize), file_record_aad(name),
                                 record.subspan(kHeader));
  if (!plain) return std::nullopt;
  crypto::SecretBytes out(*plain);
  // Wipes the ordinary buffer once its bytes are in SecretBytes.
  crypto::secure_zero(*plain);
  return out;
}

std::string name_record_file(const crypto::Secret32& naming_key, std::string_view prefix,
                             const std::vector<std::string_view>& parts) {
  crypto::HmacSha256 mac(naming_key);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Each part but the last is preceded by its length, so parts cannot run together: "ab", "c"
    // feeds 2, "ab", "c", while "a", "bc" feeds 1, "a", "bc". Changing this would rename every
    // record and make existing files unfindable.
    if (i + 1 < parts.size()) put_u64(mac, parts[i].size());
    mac.update(base::as_bytes(parts[i]));
  }
  return std::string(prefix) + base::to_hex(mac.finish());
}

}  // namespace kestrane::file_store
