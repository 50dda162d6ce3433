#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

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

}  // namespace kestrane::crypto
