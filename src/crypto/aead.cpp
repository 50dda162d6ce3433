#include "crypto/aead.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <algorithm>

#include "crypto/internal/openssl.h"
#include "crypto/secret_bytes.h"

namespace kestrane::crypto {
namespace {

using internal::openssl_panic;

// EVP takes int lengths; longer inputs go through in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

const char* name(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::Aes128Gcm ? "AES-128-GCM" : "ChaCha20-Poly1305";
}

// One context per algorithm and thread, bound to its cipher once; each call
// only sets key and nonce.
EVP_CIPHER_CTX* context(AeadAlgorithm algorithm) {
  struct Slot {
    internal::EvpCipherCtxPtr ctx;
    explicit Slot(const EVP_CIPHER* cipher) : ctx(EVP_CIPHER_CTX_new()) {
      if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, 1, nullptr) != 1) openssl_panic("AEAD init");
    }
  };
  if (algorithm == AeadAlgorithm::Aes128Gcm) {
    thread_local Slot slot(internal::aes128gcm_cipher());
    return slot.ctx.get();
  }
  thread_local Slot slot(internal::chacha20poly1305_cipher());
  return slot.ctx.get();
}

std::expected<void, CryptoError> check_sizes(AeadAlgorithm algorithm, base::ByteView key, base::ByteView nonce) {
  if (key.size() != aead_key_size(algorithm)) {
    return std::unexpected(CryptoError(CryptoErrorKind::InvalidLength,
                                       fmt::format("{} key must be {} bytes, got {}", name(algorithm),
                                                   aead_key_size(algorithm), key.size())));
  }
  if (nonce.size() != kAeadNonceSize) {
    return std::unexpected(CryptoError(
        CryptoErrorKind::InvalidLength,
        fmt::format("{} nonce must be {} bytes, got {}", name(algorithm), kAeadNonceSize, nonce.size())));
  }
  return {};
}

void update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, base::ByteView in) {
  while (!in.empty()) {
    std::size_t n = std::min(in.size(), kPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(n)) != 1) openssl_panic("AEAD update");
    if (out) out += written;
    in = in.subspan(n);
  }
}

}  // namespace

std::expected<base::Bytes, CryptoError> aead_seal(AeadAlgorithm algorithm, base::ByteView key, base::ByteView nonce,
                                                  base::ByteView aad, base::ByteView plaintext) {
  if (auto ok = check_sizes(algorithm, key, nonce); !ok) return std::unexpected(ok.error());
  EVP_CIPHER_CTX* ctx = context(algorithm);
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 1, nullptr) != 1) openssl_panic("AEAD seal init");
  base::Bytes out(plaintext.size() + kAeadTagSize);
  update(ctx, nullptr, aad);
  update(ctx, out.data(), plaintext);
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, out.data() + plaintext.size(), &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) != 1) {
    openssl_panic("AEAD seal");
  }
  return out;
}

std::expected<base::Bytes, CryptoError> aead_open(AeadAlgorithm algorithm, base::ByteView key, base::ByteView nonce,
                                                  base::ByteView aad, base::ByteView ciphertext) {
  if (auto ok = check_sizes(algorithm, key, nonce); !ok) return std::unexpected(ok.error());
  if (ciphertext.size() < kAeadTagSize) {
    return std::unexpected(CryptoError(CryptoErrorKind::InvalidLength,
                                       fmt::format("{} ciphertext of {} bytes is shorter than its tag",
                                                   name(algorithm), ciphertext.size())));
  }
  std::size_t body = ciphertext.size() - kAeadTagSize;
  EVP_CIPHER_CTX* ctx = context(algorithm);
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 0, nullptr) != 1) openssl_panic("AEAD open init");
  base::Bytes out(body);
  update(ctx, nullptr, aad);
  update(ctx, out.data(), ciphertext.first(body));
  std::uint8_t tag[kAeadTagSize];
  std::copy_n(ciphertext.data() + body, kAeadTagSize, tag);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) openssl_panic("AEAD set tag");
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, out.data() + body, &written) != 1) {
    ERR_clear_error();
    secure_zero(out);
    return std::unexpected(
        CryptoError(CryptoErrorKind::AuthenticationFailed, fmt::format("{} authentication failed", name(algorithm))));
  }
  return out;
}

}  // namespace kestrane::crypto
