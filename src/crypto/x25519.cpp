/*
 * Implements X25519 key handling and key agreement on OpenSSL's EVP interface. An agreement
 * imports the peer key, builds a derive context from the private key, sets the peer on it and ends
 * in derive_with, which refuses an all-zero result. The function x25519 does all of this on each
 * call, while X25519Agreement keeps the context and the last peer key in its State. Wrong lengths,
 * failed randomness and failed derivations are returned as errors; other OpenSSL failures go to
 * openssl_panic.
 */
#include "crypto/x25519.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include "crypto/constant_time.h"
#include "crypto/internal/openssl.h"

namespace kestrane::crypto {

using internal::openssl_panic;

// X25519PrivateKey::from_bytes fills all three members from one secret, so they describe the same
// key pair and must change together.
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

// Imports a peer key through a key manager fetched once per thread: the
// by-name import looks the key manager up on every call.
internal::EvpPkeyPtr import_peer(const X25519PublicKey& peer) {
  thread_local internal::EvpPkeyCtxPtr importer = [] {
    internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) openssl_panic("X25519 import init");
    return ctx;
  }();
  // OSSL_PARAM_construct_octet_string takes a non-const pointer and stores it without copying the
  // data, so this local copy must live until EVP_PKEY_fromdata has returned.
  std::array<std::uint8_t, kX25519KeySize> bytes = peer.bytes();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(importer.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) openssl_panic("X25519 peer key");
  return internal::EvpPkeyPtr(key);
}

std::expected<Secret32, CryptoError> derive_with(EVP_PKEY_CTX* ctx) {
  Secret32 shared;
  // On input len is the room in the buffer, on output the number of bytes written.
  std::size_t len = shared.size();
  // OpenSSL itself refuses an all-zero result; the check below holds either way.
  int ok = EVP_PKEY_derive(ctx, shared.data(), &len);
  // A refused derivation leaves entries in OpenSSL's per-thread error queue, where later code
  // could take them for its own.
  ERR_clear_error();
  static constexpr std::array<std::uint8_t, kX25519KeySize> kZero{};
  if (ok != 1 || len != shared.size() || constant_time_equal(shared, kZero)) {
    return std::unexpected(CryptoError(CryptoErrorKind::InvalidKey,
                                       "X25519 shared secret is all zeros (peer key of small order)"));
  }
  return shared;
}

internal::EvpPkeyCtxPtr derive_context(EVP_PKEY* own) {
  internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) openssl_panic("X25519 setup");
  return ctx;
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
  // The length is already checked and any 32 bytes make a valid X25519 secret, so a failure from
  // here on is treated as a library fault, not as bad input.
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
  internal::EvpPkeyPtr peer_key = import_peer(peer);
  internal::EvpPkeyCtxPtr ctx = derive_context(own.impl_->pkey.get());
  // The final 0 skips OpenSSL's own validation of the peer; a small-order key shows up as a zero
  // result in derive_with.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_key.get(), 0) != 1) openssl_panic("X25519 peer");
  return derive_with(ctx.get());
}

struct X25519Agreement::State {
  internal::EvpPkeyCtxPtr ctx;
  internal::EvpPkeyPtr peer_key;
  X25519PublicKey peer;
};

// State::peer needs some value from the start, so the own public key fills the place until the
// first derive. The null peer_key marks it as not imported yet; without that test, a first
// agreement with the own public key would run with no peer set.
X25519Agreement::X25519Agreement(const X25519PrivateKey& own)
    : own_(own),
      state_(std::make_unique<State>(State{derive_context(own.impl_->pkey.get()), nullptr, own.public_key()})) {}

X25519Agreement::~X25519Agreement() = default;
X25519Agreement::X25519Agreement(X25519Agreement&&) noexcept = default;
X25519Agreement& X25519Agreement::operator=(X25519Agreement&&) noexcept = default;

std::expected<Secret32, CryptoError> X25519Agreement::derive(const X25519PublicKey& peer) {
  if (!state_->peer_key || !(state_->peer == peer)) {
    internal::EvpPkeyPtr key = import_peer(peer);
    if (EVP_PKEY_derive_set_peer_ex(state_->ctx.get(), key.get(), 0) != 1) openssl_panic("X25519 peer");
    // The remembered peer changes only once the context has accepted the key, so ctx, peer_key and
    // peer stay in step.
    state_->peer_key = std::move(key);
    state_->peer = peer;
  }
  return derive_with(state_->ctx.get());
}

}  // namespace kestrane::crypto
