/*
 * Seals and opens messages with two AEADs through OpenSSL's EVP interface, either in one-shot
 * calls that take the key each time or through an object bound to one key. Both routes check
 * lengths first and report a wrong one as a CryptoError, then hand a context whose key is already
 * set to seal_with or open_with, which supply only the nonce. One-shot calls borrow a context kept
 * per thread; a key object owns its own. OpenSSL failures go to openssl_panic, except a failed tag
 * check, which becomes an authentication error.
 */
#include "crypto/aead.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>

#include "crypto/internal/openssl.h"
#include "crypto/secret_bytes.h"

namespace kestrane::crypto {

using internal::openssl_panic;

namespace {

// EVP takes int lengths; longer inputs go through in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// Whatever is not Aes128Gcm counts as ChaCha20-Poly1305 here, in cipher, in aead_key_size and in
// thread_context, so a third algorithm would need a case in each of them.
const char* name(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::Aes128Gcm ? "AES-128-GCM" : "ChaCha20-Poly1305";
}

const EVP_CIPHER* cipher(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::Aes128Gcm ? internal::aes128gcm_cipher() : internal::chacha20poly1305_cipher();
}

// EVP receives the key as a bare pointer and ThreadSlot copies it into a 32-byte array, so the
// length has to be settled before either sees it. A 32-byte key for AES gives "AES-128-GCM key
// must be 16 bytes, got 32".
std::expected<void, CryptoError> check_key(AeadAlgorithm algorithm, base::ByteView key) {
  if (key.size() != aead_key_size(algorithm)) {
    return std::unexpected(CryptoError(CryptoErrorKind::InvalidLength,
                                       fmt::format("{} key must be {} bytes, got {}", name(algorithm),
                                                   aead_key_size(algorithm), key.size())));
  }
  return {};
}

// The nonce also reaches EVP without its length, so a shorter view would be read past its end.
std::expected<void, CryptoError> check_nonce(AeadAlgorithm algorithm, base::ByteView nonce) {
  if (nonce.size() != kAeadNonceSize) {
    return std::unexpected(CryptoError(
        CryptoErrorKind::InvalidLength,
        fmt::format("{} nonce must be {} bytes, got {}", name(algorithm), kAeadNonceSize, nonce.size())));
  }
  return {};
}

CryptoError too_short(AeadAlgorithm algorithm, std::size_t size) {
  return CryptoError(CryptoErrorKind::InvalidLength,
                     fmt::format("{} ciphertext of {} bytes is shorter than its tag", name(algorithm), size));
}

CryptoError wrong_output(AeadAlgorithm algorithm, std::size_t want, std::size_t got) {
  return CryptoError(CryptoErrorKind::InvalidLength,
                     fmt::format("{} output must be {} bytes, got {}", name(algorithm), want, got));
}

// A null `out` makes EVP take the input as additional data instead of text. Empty input makes no
// EVP call at all.
void update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, base::ByteView in) {
  while (!in.empty()) {
    // An input of 2^30 + 5 bytes goes in as one piece of 2^30 and one of 5; the cap keeps the cast
    // to int in range.
    std::size_t n = std::min(in.size(), kPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(n)) != 1) openssl_panic("AEAD update");
    // A null `out` must stay null, or the second piece of long additional data would be treated as
    // text.
    if (out) out += written;
    in = in.subspan(n);
  }
}

// The cipher work on a context whose key is already set; sizes are checked.
void seal_with(EVP_CIPHER_CTX* ctx, base::ByteView nonce, base::ByteView aad, base::ByteView plaintext,
               std::uint8_t* out) {
  // The null cipher and key keep what the context already holds; the nonce starts a new message
  // and the 1 selects encryption.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) openssl_panic("AEAD seal init");
  // Additional data has to go in before any of the text.
  update(ctx, nullptr, aad);
  update(ctx, out, plaintext);
  int written = 0;
  // The tag can be read only after the final call. It lands right behind the ciphertext: a 5-byte
  // plaintext puts it in out[5] to out[20].
  if (EVP_CipherFinal_ex(ctx, out + plaintext.size(), &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plaintext.size()) != 1) {
    openssl_panic("AEAD seal");
  }
}

// Callers must have checked that `ciphertext` is at least as long as the tag; otherwise the
// subtraction for `body` would wrap around.
bool open_with(EVP_CIPHER_CTX* ctx, base::ByteView nonce, base::ByteView aad, base::ByteView ciphertext,
               std::uint8_t* out) {
  std::size_t body = ciphertext.size() - kAeadTagSize;
  // The tag is taken before decrypting, since `out` may overlap the input.
  std::uint8_t tag[kAeadTagSize];
  std::copy_n(ciphertext.data() + body, kAeadTagSize, tag);
  // The 0 switches the context to decryption, whatever direction it was keyed or last used with.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1) openssl_panic("AEAD open init");
  update(ctx, nullptr, aad);
  update(ctx, out, ciphertext.first(body));
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) openssl_panic("AEAD set tag");
  int written = 0;
  // By now the unverified plaintext is already in `out`, so a mismatch wipes it. A mismatch is an
  // ordinary outcome, so its entries are also removed from the thread's OpenSSL error queue.
  if (EVP_CipherFinal_ex(ctx, out + body, &written) != 1) {
    ERR_clear_error();
    secure_zero({out, body});
    return false;
  }
  return true;
}

// A wrong key, nonce, additional data or ciphertext all end here, since the tag check cannot tell
// them apart.
CryptoError authentication_failed(AeadAlgorithm algorithm) {
  return CryptoError(CryptoErrorKind::AuthenticationFailed, fmt::format("{} authentication failed", name(algorithm)));
}

// One context per algorithm and thread for the one-shot calls. It remembers
// the last key it was given, so a caller sealing many messages under one key
// does not pay for the key schedule each time.
struct ThreadSlot {
  internal::EvpCipherCtxPtr ctx;
  // Sized for the longer key; AES uses only the first 16 bytes.
  SecretArray<32> key;
  // Until a first key is set, the contents of `key` mean nothing and must not be compared with a
  // caller's key.
  bool keyed = false;

  // Chooses the cipher without a key. The direction given here is provisional, as seal_with and
  // open_with each pass their own.
  explicit ThreadSlot(AeadAlgorithm algorithm) : ctx(EVP_CIPHER_CTX_new()) {
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher(algorithm), nullptr, nullptr, 1, nullptr) != 1) {
      openssl_panic("AEAD init");
    }
  }

  // Expects a key already passed by check_key, so k.size() is the same on each call for one slot
  // and fits the array.
  EVP_CIPHER_CTX* keyed_with(base::ByteView k) {
    if (!keyed || CRYPTO_memcmp(key.data(), k.data(), k.size()) != 0) {
      if (EVP_CipherInit_ex2(ctx.get(), nullptr, k.data(), nullptr, 1, nullptr) != 1) openssl_panic("AEAD key");
      // Recorded only after EVP has taken the key, so that `key` matches the schedule in the
      // context.
      std::copy(k.begin(), k.end(), key.data());
      keyed = true;
    }
    return ctx.get();
  }
};

// Each slot is built on its thread's first use of that algorithm. The returned context is
// borrowed, and stays under this key only until the next call for the same algorithm on the
// thread.
EVP_CIPHER_CTX* thread_context(AeadAlgorithm algorithm, base::ByteView key) {
  if (algorithm == AeadAlgorithm::Aes128Gcm) {
    thread_local ThreadSlot slot(AeadAlgorithm::Aes128Gcm);
    return slot.keyed_with(key);
  }
  thread_local ThreadSlot slot(AeadAlgorithm::ChaCha20Poly1305);
  return slot.keyed_with(key);
}

}  // namespace

// Nothing here tracks nonces: the caller must supply a fresh one for each message sealed under a
// key.
std::expected<base::Bytes, CryptoError> aead_seal(AeadAlgorithm algorithm, base::ByteView key, base::ByteView nonce,
                                                  base::ByteView aad, base::ByteView plaintext) {
  if (auto ok = check_key(algorithm, key); !ok) return std::unexpected(ok.error());
  if (auto ok = check_nonce(algorithm, nonce); !ok) return std::unexpected(ok.error());
  EVP_CIPHER_CTX* ctx = thread_context(algorithm, key);
  base::Bytes out(plaintext.size() + kAeadTagSize);
  seal_with(ctx, nonce, aad, plaintext, out.data());
  return out;
}

std::expected<base::Bytes, CryptoError> aead_open(AeadAlgorithm algorithm, base::ByteView key, base::ByteView nonce,
                                                  base::ByteView aad, base::ByteView ciphertext) {
  if (auto ok = check_key(algorithm, key); !ok) return std::unexpected(ok.error());
  if (auto ok = check_nonce(algorithm, nonce); !ok) return std::unexpected(ok.error());
  // Exactly 16 bytes is allowed and means an empty plaintext with its tag.
  if (ciphertext.size() < kAeadTagSize) return std::unexpected(too_short(algorithm, ciphertext.size()));
  EVP_CIPHER_CTX* ctx = thread_context(algorithm, key);
  base::Bytes out(ciphertext.size() - kAeadTagSize);
  if (!open_with(ctx, nonce, aad, ciphertext, out.data())) return std::unexpected(authentication_failed(algorithm));
  return out;
}

std::expected<void, CryptoError> aead_open_into(AeadAlgorithm algorithm, base::ByteView key, base::ByteView nonce,
                                                base::ByteView aad, base::ByteView ciphertext,
                                                std::span<std::uint8_t> out) {
  if (auto ok = check_key(algorithm, key); !ok) return std::unexpected(ok.error());
  if (auto ok = check_nonce(algorithm, nonce); !ok) return std::unexpected(ok.error());
  if (ciphertext.size() < kAeadTagSize) return std::unexpected(too_short(algorithm, ciphertext.size()));
  // The size must match exactly; a larger buffer is refused too, before anything is written.
  if (out.size() != ciphertext.size() - kAeadTagSize) {
    return std::unexpected(wrong_output(algorithm, ciphertext.size() - kAeadTagSize, out.size()));
  }
  EVP_CIPHER_CTX* ctx = thread_context(algorithm, key);
  if (!open_with(ctx, nonce, aad, ciphertext, out.data())) return std::unexpected(authentication_failed(algorithm));
  return {};
}

struct AeadKey::Context {
  internal::EvpCipherCtxPtr ctx;  // EVP_CIPHER_CTX_free wipes the key schedule
};

AeadKey::AeadKey(AeadAlgorithm algorithm, std::unique_ptr<Context> ctx) : algorithm_(algorithm), ctx_(std::move(ctx)) {}
// The destructor and moves are defaulted here because unique_ptr needs the complete Context to
// delete it, and the header only declares that type.
AeadKey::~AeadKey() = default;
AeadKey::AeadKey(AeadKey&&) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&&) noexcept = default;

// Sets cipher and key together once; the later calls therefore check only the nonce and the buffer
// sizes.
std::expected<AeadKey, CryptoError> AeadKey::create(AeadAlgorithm algorithm, base::ByteView key) {
  if (auto ok = check_key(algorithm, key); !ok) return std::unexpected(ok.error());
  auto ctx = std::make_unique<Context>(Context{internal::EvpCipherCtxPtr(EVP_CIPHER_CTX_new())});
  if (!ctx->ctx || EVP_CipherInit_ex2(ctx->ctx.get(), cipher(algorithm), key.data(), nullptr, 1, nullptr) != 1) {
    openssl_panic("AEAD key");
  }
  return AeadKey(algorithm, std::move(ctx));
}

// Length errors return before the context or `out` is touched.
std::expected<void, CryptoError> AeadKey::seal_into(base::ByteView nonce, base::ByteView aad, base::ByteView plaintext,
                                                    std::span<std::uint8_t> out) {
  if (auto ok = check_nonce(algorithm_, nonce); !ok) return std::unexpected(ok.error());
  if (out.size() != plaintext.size() + kAeadTagSize) {
    return std::unexpected(wrong_output(algorithm_, plaintext.size() + kAeadTagSize, out.size()));
  }
  seal_with(ctx_->ctx.get(), nonce, aad, plaintext, out.data());
  return {};
}

std::expected<base::Bytes, CryptoError> AeadKey::seal(base::ByteView nonce, base::ByteView aad,
                                                      base::ByteView plaintext) {
  if (auto ok = check_nonce(algorithm_, nonce); !ok) return std::unexpected(ok.error());
  base::Bytes out(plaintext.size() + kAeadTagSize);
  seal_with(ctx_->ctx.get(), nonce, aad, plaintext, out.data());
  return out;
}

std::expected<void, CryptoError> AeadKey::open_into(base::ByteView nonce, base::ByteView aad,
                                                    base::ByteView ciphertext, std::span<std::uint8_t> out) {
  if (auto ok = check_nonce(algorithm_, nonce); !ok) return std::unexpected(ok.error());
  if (ciphertext.size() < kAeadTagSize) return std::unexpected(too_short(algorithm_, ciphertext.size()));
  if (out.size() != ciphertext.size() - kAeadTagSize) {
    return std::unexpected(wrong_output(algorithm_, ciphertext.size() - kAeadTagSize, out.size()));
  }
  if (!open_with(ctx_->ctx.get(), nonce, aad, ciphertext, out.data())) {
    return std::unexpected(authentication_failed(algorithm_));
  }
  return {};
}

// On failure the local buffer has been wiped by open_with before it is released.
std::expected<base::Bytes, CryptoError> AeadKey::open(base::ByteView nonce, base::ByteView aad,
                                                      base::ByteView ciphertext) {
  if (auto ok = check_nonce(algorithm_, nonce); !ok) return std::unexpected(ok.error());
  if (ciphertext.size() < kAeadTagSize) return std::unexpected(too_short(algorithm_, ciphertext.size()));
  base::Bytes out(ciphertext.size() - kAeadTagSize);
  if (!open_with(ctx_->ctx.get(), nonce, aad, ciphertext, out.data())) {
    return std::unexpected(authentication_failed(algorithm_));
  }
  return out;
}

}  // namespace kestrane::crypto
