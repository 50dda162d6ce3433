#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "crypto/error.h"

namespace kestrane::crypto {

// The two AEADs: AES-128-GCM and ChaCha20-Poly1305 (RFC 8439). Both take a
// 12-byte nonce and append a 16-byte tag to the ciphertext.
enum class AeadAlgorithm : std::uint8_t { Aes128Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

constexpr std::size_t aead_key_size(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::Aes128Gcm ? 16 : 32;
}

// Ciphertext followed by the tag.
std::expected<base::Bytes, CryptoError> aead_seal(AeadAlgorithm algorithm, base::ByteView key, base::ByteView nonce,
                                                  base::ByteView aad, base::ByteView plaintext);

// The plaintext, when the tag at the end of `ciphertext` authenticates it and
// `aad`; nothing of an unauthenticated plaintext is ever returned.
std::expected<base::Bytes, CryptoError> aead_open(AeadAlgorithm algorithm, base::ByteView key, base::ByteView nonce,
                                                  base::ByteView aad, base::ByteView ciphertext);
// The same, writing the plaintext into `out` (ciphertext.size() - kAeadTagSize
// bytes); on failure `out` is wiped.
std::expected<void, CryptoError> aead_open_into(AeadAlgorithm algorithm, base::ByteView key, base::ByteView nonce,
                                                base::ByteView aad, base::ByteView ciphertext,
                                                std::span<std::uint8_t> out);

// An AEAD bound to one key: the key schedule is set up once, and each call
// only sets the nonce. Not for concurrent use; the key material is wiped
// when the object goes.
class AeadKey {
 public:
  static std::expected<AeadKey, CryptoError> create(AeadAlgorithm algorithm, base::ByteView key);
  ~AeadKey();
  AeadKey(AeadKey&&) noexcept;
  AeadKey& operator=(AeadKey&&) noexcept;
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  AeadAlgorithm algorithm() const { return algorithm_; }

  // Writes ciphertext then tag into `out`, which must hold
  // plaintext.size() + kAeadTagSize bytes; in place (out over plaintext) is fine.
  std::expected<void, CryptoError> seal_into(base::ByteView nonce, base::ByteView aad, base::ByteView plaintext,
                                             std::span<std::uint8_t> out);
  std::expected<base::Bytes, CryptoError> seal(base::ByteView nonce, base::ByteView aad, base::ByteView plaintext);

  // Writes the plaintext into `out` (ciphertext.size() - kAeadTagSize bytes);
  // on failure `out` is wiped.
  std::expected<void, CryptoError> open_into(base::ByteView nonce, base::ByteView aad, base::ByteView ciphertext,
                                             std::span<std::uint8_t> out);
  std::expected<base::Bytes, CryptoError> open(base::ByteView nonce, base::ByteView aad, base::ByteView ciphertext);

  struct Context;

 private:
  AeadKey(AeadAlgorithm algorithm, std::unique_ptr<Context> ctx);
  AeadAlgorithm algorithm_;
  std::unique_ptr<Context> ctx_;
};

}  // namespace kestrane::crypto
