#include "crypto/x25519.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include "crypto/constant_time.h"
#include "crypto/internal/openssl.h"

namespace kestrane::crypto {

using internal::openssl_panic;

struct X25519PrivateKey::Impl {
  Secret32 secret;
  X25519PublicKey public_key;
  // Kept so that each agreement does not recompute the public key.
  internal::EvpPkeyPtr pkey;
};

namespace {

CryptoError wrong_length(const char* what, std::size_t got) {
  return CryptoError(CryptoErrorKind::InvalidLength,
                     fmt::format("X25519 {} must be {} bytes, got {}", what, kX25519KeySize, got));
}

}  // namespace

std::expected<X25519PublicKey, CryptoError> X25519PublicKey::from_bytes(base::ByteView bytes) {
  if (bytes.size() != kX25519KeySize) return std::unexpected(wrong_length("public key", bytes.size()));
  std::array<std::uint8_t, kX25519KeySize> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return X25519PublicKey(b);
}

std::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::from_bytes(base::ByteView secret) {
  if (secret.size() != kX25519KeySize) return std::unexpected(wrong_length("private key", secret.size()));
  internal::EvpPkeyPtr pkey(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, secret.data(), secret.size()));
  if (!pkey) openssl_panic("X25519 private key");
  std::array<std::uint8_t, kX25519KeySize> pub;
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    openssl_panic("X25519 public key");
  }
  auto impl = std::make_shared<Impl>(Impl{Secret32(secret.first<kX25519KeySize>()), X25519PublicKey(pub),
                                          std::move(pkey)});
  return X25519PrivateKey(std::move(impl));
}

std::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::generate(Random random) {
  Secret32 secret;
  if (auto ok = random.fill(secret.span()); !ok) return std::unexpected(ok.error());
  return from_bytes(secret);
}

const X25519PublicKey& X25519PrivateKey::public_key() const { return impl_->public_key; }
base::ByteView X25519PrivateKey::secret() const { return impl_->secret; }

std::expected<Secret32, CryptoError> x25519(const X25519PrivateKey& own, const X25519PublicKey& peer) {
  internal::EvpPkeyPtr peer_key(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer.bytes().data(), kX25519KeySize));
  internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.impl_->pkey.get(), nullptr));
  if (!peer_key || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_key.get(), 0) != 1) {
    openssl_panic("X25519 setup");
  }
  Secret32 shared;
  std::size_t len = shared.size();
  // OpenSSL itself refuses an all-zero result; the check below holds either way.
  int ok = EVP_PKEY_derive(ctx.get(), shared.data(), &len);
  ERR_clear_error();
  static constexpr std::array<std::uint8_t, kX25519KeySize> kZero{};
  if (ok != 1 || len != shared.size() || constant_time_equal(shared, kZero)) {
    return std::unexpected(CryptoError(CryptoErrorKind::InvalidKey,
                                       "X25519 shared secret is all zeros (peer key of small order)"));
  }
  return shared;
}

}  // namespace kestrane::crypto
