/*
 * XORs a ChaCha20 keystream onto a buffer using a context kept per thread. Lengths and the block
 * counter range are checked first; then key, counter and nonce are set afresh, so no stream
 * position carries over from an earlier call.
 */
#include "crypto/chacha20.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "crypto/internal/openssl.h"

namespace kestrane::crypto {

using internal::openssl_panic;

std::expected<void, CryptoError> chacha20_xor(base::ByteView key, base::ByteView nonce, std::uint32_t counter,
                                              base::ByteView in, std::span<std::uint8_t> out) {
  if (key.size() != kChaCha20KeySize || nonce.size() != kChaCha20NonceSize || out.size() != in.size()) {
    return std::unexpected(CryptoError(
        CryptoErrorKind::InvalidLength,
        fmt::format("ChaCha20 needs a {}-byte key, a {}-byte nonce and an output as long as the input", kChaCha20KeySize,
                    kChaCha20NonceSize)));
  }
  // Rounds up to whole blocks, so 65 bytes count as 2. With counter 0xFFFFFFFF one block is left:
  // 64 bytes pass and 65 are refused.
  std::uint64_t blocks = (static_cast<std::uint64_t>(in.size()) + 63) / 64;
  if (blocks > (std::uint64_t{1} << 32) - counter) {
    return std::unexpected(
        CryptoError(CryptoErrorKind::LimitExceeded, "ChaCha20 input would run the block counter past 2^32"));
  }
  // OpenSSL's IV is the little-endian counter followed by the nonce.
  std::uint8_t iv[16];
  // Counter 1 becomes the bytes 01 00 00 00.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv + 4);

  // Only the cipher is chosen here, once per thread. Encryption and decryption are the same XOR,
  // so the direction stays 1.
  thread_local internal::EvpCipherCtxPtr ctx = [] {
    internal::EvpCipherCtxPtr c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex2(c.get(), internal::chacha20_cipher(), nullptr, nullptr, 1, nullptr) != 1) {
      openssl_panic("ChaCha20 init");
    }
    return c;
  }();
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv, 1, nullptr) != 1) openssl_panic("ChaCha20 key");
  std::uint8_t* dst = out.data();
  while (!in.empty()) {
    // Whole blocks per piece, so the keystream continues across pieces.
    std::size_t n = std::min<std::size_t>(in.size(), std::size_t{1} << 30);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), dst, &written, in.data(), static_cast<int>(n)) != 1) openssl_panic("ChaCha20");
    dst += written;
    in = in.subspan(n);
  }
  return {};
}

}  // namespace kestrane::crypto
