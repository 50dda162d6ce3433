/*
 * Wraps libsecp256k1 for key pairs, BIP-340 signatures and ECDH on x-only keys. Bytes from a
 * caller are checked for length and validity before they become a key object, so later operations
 * work on keys already accepted. Parsing and verification use the library's static context, while
 * key creation and signing use a blinded context that is set up on first use. Bad input comes back
 * as an error, but a failure that checked input should rule out ends in a panic.
 */
#include "crypto/secp256k1.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>

#include "base/panic.h"

namespace kestrane::crypto {

// Keeps the secret in two forms: signing takes the library's keypair, while ECDH needs the plain
// 32 bytes.
struct Secp256k1KeyPair::Impl {
  Secret32 secret;
  XOnlyPublicKey public_key;
  secp256k1_keypair keypair;  // holds the secret too: wiped with it
  ~Impl() { secure_zero({keypair.data, sizeof keypair.data}); }
};

namespace {

// The library's parsed key is copied byte for byte into and out of parsed_, so a library version
// with another struct size must stop the build.
static_assert(sizeof(secp256k1_xonly_pubkey) == 64);

// A signing context, blinded once with fresh randomness against side
// channels; read-only afterwards, so threads share it. It outlives any one
// handle, so the blinding seed comes from the system's Env.
const secp256k1_context* signing_context() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Secret32 seed;
    // The tests run in this order so that a null context is never randomised. Any failure panics,
    // so no key operation runs on an unblinded context.
    if (!c || !Random(*base::system_env()).fill(seed.span()) || !secp256k1_context_randomize(c, seed.data())) {
      panic("secp256k1 context setup failed");
    }
    return c;
  }();
  return ctx;
}

CryptoError error(CryptoErrorKind kind, const char* message) { return CryptoError(kind, message); }

// Replaces the library's default ECDH hash, so the caller gets the bare x coordinate; y is
// ignored. Returning 1 reports success to secp256k1_ecdh.
int copy_x(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

}  // namespace

std::expected<XOnlyPublicKey, CryptoError> XOnlyPublicKey::from_bytes(base::ByteView bytes) {
  if (bytes.size() != kXOnlyPublicKeySize) {
    return std::unexpected(error(CryptoErrorKind::InvalidLength, "x-only public key must be 32 bytes"));
  }
  secp256k1_xonly_pubkey parsed;
  if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &parsed, bytes.data())) {
    return std::unexpected(error(CryptoErrorKind::InvalidKey, "x-only public key is not a point on secp256k1"));
  }
  XOnlyPublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  // Keeps the parsed point beside the 32 bytes, so that verification need not parse the key again.
  std::memcpy(key.parsed_.data(), parsed.data, sizeof parsed.data);
  return key;
}

std::expected<Secp256k1KeyPair, CryptoError> Secp256k1KeyPair::from_secret(base::ByteView secret) {
  if (secret.size() != kSecp256k1SecretKeySize) {
    return std::unexpected(error(CryptoErrorKind::InvalidLength, "secp256k1 secret key must be 32 bytes"));
  }
  // Accepts 1 up to the group order minus 1. With the range settled here, a failure in the calls
  // below is not the caller's doing, hence the panic.
  if (!secp256k1_ec_seckey_verify(secp256k1_context_static, secret.data())) {
    return std::unexpected(error(CryptoErrorKind::InvalidKey, "secp256k1 secret key is zero or not below the group order"));
  }
  auto impl = std::make_shared<Impl>();
  impl->secret = Secret32(secret.first<kSecp256k1SecretKeySize>());
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_keypair_create(signing_context(), &impl->keypair, secret.data()) ||
      !secp256k1_keypair_xonly_pub(secp256k1_context_static, &xonly, nullptr, &impl->keypair) ||
      !secp256k1_xonly_pubkey_serialize(secp256k1_context_static, impl->public_key.bytes_.data(), &xonly)) {
    panic("secp256k1 key pair from a checked secret failed");
  }
  // Fills the parsed form as from_bytes does, so a key's own public half can be used for
  // verification too.
  std::memcpy(impl->public_key.parsed_.data(), xonly.data, sizeof xonly.data);
  return Secp256k1KeyPair(std::move(impl));
}

std::expected<Secp256k1KeyPair, CryptoError> Secp256k1KeyPair::generate(Random random) {
  // A uniformly random 32-byte string is out of range with probability
  // about 2^-128; a few draws always suffice.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Secret32 secret;
    if (auto ok = random.fill(secret.span()); !ok) return std::unexpected(ok.error());
    auto pair = from_secret(secret);
    // Only an out-of-range secret leads to another draw; success or a different error is returned
    // at once.
    if (pair || pair.error().kind() != CryptoErrorKind::InvalidKey) return pair;
  }
  // A source that gives 32 zero bytes each time ends here after eight draws and does not loop
  // forever.
  return std::unexpected(error(CryptoErrorKind::RandomFailure, "random source gave no valid secp256k1 secret key"));
}

const XOnlyPublicKey& Secp256k1KeyPair::public_key() const { return impl_->public_key; }
base::ByteView Secp256k1KeyPair::secret() const { return impl_->secret; }

std::expected<Bip340Signature, CryptoError> Secp256k1KeyPair::sign(base::ByteView message,
                                                                   std::span<const std::uint8_t, 32> aux_rand) const {
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  // The library reads 32 bytes through this pointer, which the fixed-size span guarantees.
  params.ndata = const_cast<std::uint8_t*>(aux_rand.data());  // read only
  Bip340Signature sig;
  if (!secp256k1_schnorrsig_sign_custom(signing_context(), sig.data(), message.data(), message.size(), &impl_->keypair,
                                        &params)) {
    return std::unexpected(error(CryptoErrorKind::Internal, "BIP-340 signing failed"));
  }
  return sig;
}

bool bip340_verify(const XOnlyPublicKey& key, base::ByteView message, base::ByteView signature) {
  // Needed before the call below, which reads 64 bytes without being told the length.
  if (signature.size() != kBip340SignatureSize) return false;
  secp256k1_xonly_pubkey parsed;
  std::memcpy(parsed.data, key.parsed_.data(), sizeof parsed.data);
  return secp256k1_schnorrsig_verify(secp256k1_context_static, signature.data(), message.data(), message.size(),
                                     &parsed) == 1;
}

std::expected<Secret32, CryptoError> secp256k1_ecdh_x(const Secp256k1KeyPair& own, const XOnlyPublicKey& peer) {
  // The x-only key stands for its point with even y: the compressed form 02 || x.
  std::uint8_t compressed[33];
  compressed[0] = 0x02;
  std::copy(peer.bytes().begin(), peer.bytes().end(), compressed + 1);
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, compressed, sizeof compressed)) {
    return std::unexpected(error(CryptoErrorKind::InvalidKey, "x-only public key is not a point on secp256k1"));
  }
  Secret32 shared;
  // Both sides reach the same result although the peer's y is assumed even: negating a point
  // changes only its y, and copy_x keeps only x.
  if (!secp256k1_ecdh(signing_context(), shared.data(), &point, own.impl_->secret.data(), copy_x, nullptr)) {
    return std::unexpected(error(CryptoErrorKind::Internal, "secp256k1 ECDH failed"));
  }
  return shared;
}

}  // namespace kestrane::crypto
