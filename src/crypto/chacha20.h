#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "base/bytes.h"
#include "crypto/error.h"

namespace kestrane::crypto {

inline constexpr std::size_t kChaCha20KeySize = 32;
inline constexpr std::size_t kChaCha20NonceSize = 12;

// The raw ChaCha20 stream of RFC 8439 (32-bit block counter, 12-byte nonce)
// XORed onto `in`, written to `out` (same size; may be the same memory).
// Refuses an input that would run the block counter past 2^32.
std::expected<void, CryptoError> chacha20_xor(base::ByteView key, base::ByteView nonce, std::uint32_t counter,
                                              base::ByteView in, std::span<std::uint8_t> out);

}  // namespace kestrane::crypto
