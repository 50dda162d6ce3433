/*
 * Creates Ed25519 keys, signs and verifies through OpenSSL, adding its own checks on public keys
 * and signatures. A public key given as bytes must decode to a curve point before it becomes an
 * object, so later code treats a failed import as a panic, not as bad input. The free functions
 * and the private key set up a digest context per call, while the signer and verifier classes keep
 * one and bind it to their key on first use. Both verification routes share the same form checks,
 * which run before OpenSSL sees the signature.
 */
#include "crypto/ed25519.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>

#include "crypto/internal/openssl.h"

namespace kestrane::crypto {

using internal::openssl_panic;

// Held through a shared_ptr to const, so copies of a private key share this seed and the imported
// key.
struct Ed25519PrivateKey::Impl {
  Secret32 seed;
  Ed25519PublicKey public_key;
  // Kept so that signing does not recompute the public key each time.
  internal::EvpPkeyPtr pkey;
};

namespace {

using Encoding = std::array<std::uint8_t, kEd25519PublicKeySize>;

// The canonical encodings of the eight points of small order (the identity,
// the point of order 2, two of order 4 and four of order 8).
constexpr std::array<Encoding, 8> kSmallOrder = {{
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
}};

// The group order L, little-endian.
constexpr Encoding kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Reads 32 bytes from `encoding`, so callers must ensure that many. The sign bit takes part in the
// match, which is why some table entries differ only in their last byte.
bool small_order(base::ByteView encoding) {
  return std::any_of(kSmallOrder.begin(), kSmallOrder.end(),
                     [&](const Encoding& e) { return std::equal(e.begin(), e.end(), encoding.begin()); });
}

// Little-endian 32-byte comparison a < b.
bool less_le(base::ByteView a, const Encoding& b) {
  // Goes from the most significant byte, at index 31, down to 0, and the first difference decides:
  // a last byte of 0x0f against 0x10 gives true at once.
  for (std::size_t i = b.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  // Equal values are not less, so an S equal to L is refused.
  return false;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// BN_dec2bn allocates the number because `b` starts null. The callers keep the result in statics
// for the life of the process, so it is not freed.
const BIGNUM* bn_const(const char* decimal) {
  BIGNUM* b = nullptr;
  if (!BN_dec2bn(&b, decimal)) openssl_panic("BN_dec2bn");
  return b;
}

// Whether the encoding decodes as RFC 8032 section 5.1.3 describes: y below
// p, and x^2 = (y^2 - 1) / (d y^2 + 1) solvable, with x = 0 only for a clear
// sign bit. A square root exists exactly when (y^2 - 1)(d y^2 + 1) is a
// quadratic residue, which the Jacobi symbol tells without a root.
bool decodes_to_point(base::ByteView encoding) {
  static const BIGNUM* p = bn_const("57896044618658097711785492504343953926634992332820282019728792003956564819949");
  static const BIGNUM* d = bn_const("37095705934669439343138083508754565189542113879843219016388785533085940283555");
  std::uint8_t y_bytes[32];
  std::copy(encoding.begin(), encoding.end(), y_bytes);
  // The top bit of the last byte is the sign of x and the other 255 bits are y, so the bit is
  // saved and then cleared before y is read.
  bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  BnPtr y(BN_lebin2bn(y_bytes, 32, nullptr));
  BnPtr u(BN_new()), v(BN_new()), uv(BN_new());
  if (!ctx || !y || !u || !v || !uv) openssl_panic("BN_new");
  // Refuses a second encoding of the same y, one with p added to it.
  if (BN_cmp(y.get(), p) >= 0) return false;
  // The order matters: `u` first holds y^2, from which `v` becomes d y^2 + 1, and only then is 1
  // taken from `u`. `uv` is the product whose residue decides.
  if (!BN_mod_sqr(u.get(), y.get(), p, ctx.get()) || !BN_mod_mul(v.get(), u.get(), d, p, ctx.get()) ||
      !BN_add_word(v.get(), 1) || !BN_sub_word(u.get(), 1) || !BN_mod_mul(uv.get(), u.get(), v.get(), p, ctx.get())) {
    openssl_panic("Ed25519 point check");
  }
  // y^2 = 0 would make u = -1, which BN_sub_word leaves negative; reduce it.
  if (BN_is_negative(u.get()) && !BN_nnmod(u.get(), u.get(), p, ctx.get())) openssl_panic("BN_nnmod");
  // For y = 1, u is 0 and so is the product, whose symbol would be 0 and not 1; hence this case is
  // decided before the symbol. The encoding 01 00 ... 00 is accepted, and the same with last byte
  // 0x80 is refused.
  if (BN_is_zero(u.get())) return !sign;  // x = 0
  int jacobi = BN_kronecker(uv.get(), p, ctx.get());
  // -2 is BN_kronecker's error value; the real symbols are -1, 0 and 1.
  if (jacobi == -2) openssl_panic("BN_kronecker");
  return jacobi == 1;
}

// RFC 8032 requires S < L; checked here rather than trusted to the library.
bool well_formed(base::ByteView signature) {
  // The length test must come first, as subspan(32) relies on it. The first half of a signature is
  // R, the second S.
  return signature.size() == kEd25519SignatureSize && less_le(signature.subspan(32), kOrder);
}

// Only the additional strict conditions; the range of S is left to well_formed, which verify runs
// afterwards.
bool strict_form(const Ed25519PublicKey& key, base::ByteView signature) {
  return signature.size() == kEd25519SignatureSize && !key.is_small_order() && !small_order(signature.first(32));
}

bool verify(const Ed25519PublicKey& key, base::ByteView message, base::ByteView signature) {
  if (!well_formed(signature)) return false;
  // The key object has already been validated or derived from a seed, so a failed import is not
  // the caller's input error.
  internal::EvpPkeyPtr pkey(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.bytes().data(), kEd25519PublicKeySize));
  internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) != 1) {
    openssl_panic("Ed25519 verify init");
  }
  int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  // A rejected signature can leave entries in the thread's error queue, which a later OpenSSL call
  // could mistake for its own. Only 1 counts as success; 0 and negative results both mean not
  // verified.
  ERR_clear_error();
  return ok == 1;
}

}  // namespace

std::expected<Ed25519PublicKey, CryptoError> Ed25519PublicKey::from_bytes(base::ByteView bytes) {
  if (bytes.size() != kEd25519PublicKeySize) {
    return std::unexpected(
        CryptoError(CryptoErrorKind::InvalidLength,
                    fmt::format("Ed25519 public key must be {} bytes, got {}", kEd25519PublicKeySize, bytes.size())));
  }
  // Small-order points pass this check, since they are on the curve; only the strict functions
  // turn them away.
  if (!decodes_to_point(bytes)) {
    return std::unexpected(CryptoError(CryptoErrorKind::InvalidKey, "Ed25519 public key is not a point on the curve"));
  }
  Encoding b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Ed25519PublicKey(b);
}

bool Ed25519PublicKey::is_small_order() const { return small_order(bytes_); }

// OpenSSL derives the public key from the seed, so it goes straight into the private constructor
// without the point check of from_bytes.
std::expected<Ed25519PrivateKey, CryptoError> Ed25519PrivateKey::from_seed(base::ByteView seed) {
  if (seed.size() != kEd25519SeedSize) {
    return std::unexpected(CryptoError(CryptoErrorKind::InvalidLength,
                                       fmt::format("Ed25519 seed must be {} bytes, got {}", kEd25519SeedSize, seed.size())));
  }
  internal::EvpPkeyPtr pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  if (!pkey) openssl_panic("Ed25519 private key");
  Encoding pub;
  // In and out value: the room available on entry, the bytes written on return.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    openssl_panic("Ed25519 public key");
  }
  return Ed25519PrivateKey(std::make_shared<Impl>(
      Impl{Secret32(seed.first<kEd25519SeedSize>()), Ed25519PublicKey(pub), std::move(pkey)}));
}

std::expected<Ed25519PrivateKey, CryptoError> Ed25519PrivateKey::generate(Random random) {
  // The seed sits in a Secret32 from the start, and a failed fill returns its error before any key
  // is made.
  Secret32 seed;
  if (auto ok = random.fill(seed.span()); !ok) return std::unexpected(ok.error());
  return from_seed(seed);
}

const Ed25519PublicKey& Ed25519PrivateKey::public_key() const { return impl_->public_key; }
base::ByteView Ed25519PrivateKey::seed() const { return impl_->seed; }

// Uses a new context for each call, so the method leaves the shared key object unchanged.
Ed25519Signature Ed25519PrivateKey::sign(base::ByteView message) const {
  internal::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  Ed25519Signature sig;
  std::size_t len = sig.size();
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, impl_->pkey.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    openssl_panic("Ed25519 sign");
  }
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& key, base::ByteView message, base::ByteView signature) {
  return verify(key, message, signature);
}

bool ed25519_verify_strict(const Ed25519PublicKey& key, base::ByteView message, base::ByteView signature) {
  if (!strict_form(key, signature)) return false;
  return verify(key, message, signature);
}

// A digest context bound to one key, re-bound only after a failed call, so
// a failure never leaves a half-used context behind for the next message.
struct BoundContext {
  internal::EvpMdCtxPtr ctx{EVP_MD_CTX_new()};
  // False until the Init call has bound the key. The verifier sets it back to false after a failed
  // verification.
  bool ready = false;
};

struct Ed25519Signer::Context : BoundContext {};

Ed25519Signer::Ed25519Signer(Ed25519PrivateKey key) : key_(std::move(key)), ctx_(std::make_unique<Context>()) {}
Ed25519Signer::~Ed25519Signer() = default;
// A copy shares the key but starts with an unbound context, which its first sign call binds.
Ed25519Signer::Ed25519Signer(const Ed25519Signer& other) : key_(other.key_), ctx_(std::make_unique<Context>()) {}
Ed25519Signer& Ed25519Signer::operator=(const Ed25519Signer& other) {
  // Self-assignment would only throw away a context that is already bound.
  if (this != &other) {
    key_ = other.key_;
    ctx_ = std::make_unique<Context>();
  }
  return *this;
}
// Moving takes the context along, so the moved-from signer has none and must be assigned to before
// it signs again.
Ed25519Signer::Ed25519Signer(Ed25519Signer&&) noexcept = default;
Ed25519Signer& Ed25519Signer::operator=(Ed25519Signer&&) noexcept = default;

Ed25519Signature Ed25519Signer::sign(base::ByteView message) {
  EVP_MD_CTX* ctx = ctx_->ctx.get();
  if (!ctx_->ready) {
    // The constructors do not check the context's allocation; a null one is caught here, at the
    // first signature.
    if (!ctx || EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key_.impl_->pkey.get(), nullptr) != 1) {
      openssl_panic("Ed25519 sign init");
    }
    ctx_->ready = true;
  }
  Ed25519Signature sig;
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    openssl_panic("Ed25519 sign");
  }
  return sig;
}

// The signer borrows the imported key from its private key object, but a public key object is only
// bytes, so the verifier keeps the import here.
struct Ed25519Verifier::Context : BoundContext {
  internal::EvpPkeyPtr pkey;
};

namespace {

// Imports the key at once but leaves the binding to the first verify call. Copies of a verifier
// come through here too and import again.
std::unique_ptr<Ed25519Verifier::Context> verifier_context(const Ed25519PublicKey& key) {
  auto ctx = std::make_unique<Ed25519Verifier::Context>();
  ctx->pkey.reset(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.bytes().data(), kEd25519PublicKeySize));
  if (!ctx->pkey || !ctx->ctx) openssl_panic("Ed25519 verify key");
  return ctx;
}

}  // namespace

Ed25519Verifier::Ed25519Verifier(const Ed25519PublicKey& key) : key_(key), ctx_(verifier_context(key)) {}
Ed25519Verifier::~Ed25519Verifier() = default;
// Reads key_ and not `other`, which works because key_ is declared before ctx_ and is therefore
// initialised first.
Ed25519Verifier::Ed25519Verifier(const Ed25519Verifier& other) : key_(other.key_), ctx_(verifier_context(key_)) {}
Ed25519Verifier& Ed25519Verifier::operator=(const Ed25519Verifier& other) {
  if (this != &other) {
    key_ = other.key_;
    ctx_ = verifier_context(key_);
  }
  return *this;
}
Ed25519Verifier::Ed25519Verifier(Ed25519Verifier&&) noexcept = default;
Ed25519Verifier& Ed25519Verifier::operator=(Ed25519Verifier&&) noexcept = default;

bool Ed25519Verifier::verify(base::ByteView message, base::ByteView signature) {
  // A malformed signature returns before the context is used, so the binding survives it.
  if (!well_formed(signature)) return false;
  EVP_MD_CTX* ctx = ctx_->ctx.get();
  if (!ctx_->ready) {
    if (EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, ctx_->pkey.get(), nullptr) != 1) {
      openssl_panic("Ed25519 verify init");
    }
    ctx_->ready = true;
  }
  int ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size());
  // After a rejected signature the next call runs Init again with the same imported key; after an
  // accepted one it goes straight to EVP_DigestVerify.
  if (ok != 1) {
    ERR_clear_error();
    ctx_->ready = false;
  }
  return ok == 1;
}

bool Ed25519Verifier::verify_strict(base::ByteView message, base::ByteView signature) {
  // With a small-order key this is false for every signature, so such a verifier never accepts in
  // strict mode.
  if (!strict_form(key_, signature)) return false;
  return verify(message, signature);
}

}  // namespace kestrane::crypto
