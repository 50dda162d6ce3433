/*
 * Seals and opens protocol-state records. Both directions build the associated data with the same
 * helper, so changing it would make values already stored fail to open. Sealing writes magic,
 * nonce and cipher output in that order, and opening slices by the same offsets.
 */
#include "protocol_api/storage/sealed_record.h"

#include "crypto/aead.h"

namespace kestrane::protocol {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'K', 'T', 'S', '1'};
// 4 magic bytes and the 12-byte nonce make 16; the cipher's 16-byte tag brings the overhead to the
// declared 32.
constexpr std::size_t kHeaderSize = kMagic.size() + crypto::kAeadNonceSize;

}  // namespace

base::Bytes sealed_record_aad(std::string_view key_type, std::string_view key_id) {
  base::Bytes aad;
  aad.reserve(kMagic.size() + key_type.size() + 1 + key_id.size());
  aad.insert(aad.end(), kMagic.begin(), kMagic.end());
  aad.insert(aad.end(), key_type.begin(), key_type.end());
  // The separator keeps type "ab" with id "c" apart from type "a" with id "bc".
  aad.push_back(0x1F);
  aad.insert(aad.end(), key_id.begin(), key_id.end());
  return aad;
}

std::optional<base::Bytes> seal_record(const RecordKey& key, std::string_view key_type, std::string_view key_id,
                                       base::ByteView plaintext, const crypto::Random& random) {
  std::array<std::uint8_t, crypto::kAeadNonceSize> nonce{};
  // A nonce repeated under one key would break the cipher, so a failed draw ends the seal.
  if (!random.fill(nonce)) return std::nullopt;
  auto sealed = crypto::aead_seal(crypto::AeadAlgorithm::ChaCha20Poly1305, key, nonce,
                                  sealed_record_aad(key_type, key_id), plaintext);
  if (!sealed) return std::nullopt;
  base::Bytes out;
  out.reserve(kHeaderSize + sealed->size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<base::Bytes> open_sealed_record(const RecordKey& key, std::string_view key_type,
                                              std::string_view key_id, base::ByteView sealed) {
  // Must come first: the magic comparison and the slices below read the 16 header bytes unchecked.
  if (sealed.size() <= kHeaderSize) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), sealed.begin())) return std::nullopt;
  auto plain = crypto::aead_open(crypto::AeadAlgorithm::ChaCha20Poly1305, key,
                                 sealed.subspan(kMagic.size(), crypto::kAeadNonceSize),
                                 sealed_record_aad(key_type, key_id), sealed.subspan(kHeaderSize));
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace kestrane::protocol
