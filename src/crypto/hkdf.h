#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "base/bytes.h"
#include "crypto/error.h"
#include "crypto/secret_bytes.h"

namespace kestrane::crypto {

// HKDF-SHA256 (RFC 5869).
inline constexpr std::size_t kHkdfMaxOutput = 255 * 32;

// PRK = HMAC-SHA256(salt, ikm); an empty salt stands for 32 zero bytes.
Secret32 hkdf_extract(base::ByteView salt, base::ByteView ikm);

// `length` bytes of output keying material; at most kHkdfMaxOutput.
std::expected<SecretBytes, CryptoError> hkdf_expand(base::ByteView prk, base::ByteView info, std::size_t length);
// Fills `out` (at most kHkdfMaxOutput bytes).
std::expected<void, CryptoError> hkdf_expand_into(base::ByteView prk, base::ByteView info, std::span<std::uint8_t> out);

class HmacSha256;
// The same, with the PRK already keyed into `prk_mac`, which can then serve
// many expands; it must have no unfinished message.
std::expected<SecretBytes, CryptoError> hkdf_expand(HmacSha256& prk_mac, base::ByteView info, std::size_t length);
std::expected<void, CryptoError> hkdf_expand_into(HmacSha256& prk_mac, base::ByteView info,
                                                  std::span<std::uint8_t> out);

// Extract then expand.
std::expected<SecretBytes, CryptoError> hkdf(base::ByteView salt, base::ByteView ikm, base::ByteView info,
                                             std::size_t length);

}  // namespace kestrane::crypto
