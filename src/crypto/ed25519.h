#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "base/bytes.h"
#include "crypto/error.h"
#include "crypto/random.h"
#include "crypto/secret_bytes.h"

namespace kestrane::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// An Ed25519 public key (RFC 8032): only canonical encodings of points on the
// curve are accepted.
class Ed25519PublicKey {
 public:
  static std::expected<Ed25519PublicKey, CryptoError> from_bytes(base::ByteView bytes);

  const std::array<std::uint8_t, kEd25519PublicKeySize>& bytes() const { return bytes_; }
  base::ByteView view() const { return bytes_; }
  // One of the eight points of small order, which strict verification refuses.
  bool is_small_order() const;

  friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

 private:
  explicit Ed25519PublicKey(const std::array<std::uint8_t, kEd25519PublicKeySize>& bytes) : bytes_(bytes) {}
  friend class Ed25519PrivateKey;
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes_;
};

// An Ed25519 signing key, held as its 32-byte seed (RFC 8032's private key),
// with its public key. Immutable; copies share one key object, which wipes
// the seed when the last copy goes.
class Ed25519PrivateKey {
 public:
  static std::expected<Ed25519PrivateKey, CryptoError> from_seed(base::ByteView seed);
  static std::expected<Ed25519PrivateKey, CryptoError> generate(Random random);

  const Ed25519PublicKey& public_key() const;
  base::ByteView seed() const;

  Ed25519Signature sign(base::ByteView message) const;

  struct Impl;

 private:
  friend class Ed25519Signer;
  explicit Ed25519PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// RFC 8032 verification (canonical S, cofactorless equation). A signature of
// any length other than 64 bytes does not verify.
bool ed25519_verify(const Ed25519PublicKey& key, base::ByteView message, base::ByteView signature);

// As ed25519_verify, and in addition refuses a public key or an R of small
// order, for places where a signature must bind one key and one message only.
bool ed25519_verify_strict(const Ed25519PublicKey& key, base::ByteView message, base::ByteView signature);

// Signing under one key with a signing context set up once. Gives exactly
// what Ed25519PrivateKey::sign gives. Not for concurrent use; a copy gets a
// context of its own.
class Ed25519Signer {
 public:
  explicit Ed25519Signer(Ed25519PrivateKey key);
  ~Ed25519Signer();
  Ed25519Signer(const Ed25519Signer& other);
  Ed25519Signer& operator=(const Ed25519Signer& other);
  Ed25519Signer(Ed25519Signer&&) noexcept;
  Ed25519Signer& operator=(Ed25519Signer&&) noexcept;

  const Ed25519PrivateKey& key() const { return key_; }
  const Ed25519PublicKey& public_key() const { return key_.public_key(); }
  Ed25519Signature sign(base::ByteView message);

  struct Context;

 private:
  Ed25519PrivateKey key_;
  std::unique_ptr<Context> ctx_;
};

// Verification under one public key, imported and checked once. Gives
// exactly what ed25519_verify and ed25519_verify_strict give. Not for
// concurrent use; a copy gets a context of its own.
class Ed25519Verifier {
 public:
  explicit Ed25519Verifier(const Ed25519PublicKey& key);
  ~Ed25519Verifier();
  Ed25519Verifier(const Ed25519Verifier& other);
  Ed25519Verifier& operator=(const Ed25519Verifier& other);
  Ed25519Verifier(Ed25519Verifier&&) noexcept;
  Ed25519Verifier& operator=(Ed25519Verifier&&) noexcept;

  const Ed25519PublicKey& public_key() const { return key_; }
  bool verify(base::ByteView message, base::ByteView signature);
  bool verify_strict(base::ByteView message, base::ByteView signature);

  struct Context;

 private:
  Ed25519PublicKey key_;
  std::unique_ptr<Context> ctx_;
};

}  // namespace kestrane::crypto
