#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "crypto/error.h"
#include "crypto/random.h"
#include "crypto/secret_bytes.h"

namespace kestrane::crypto {

inline constexpr std::size_t kSecp256k1SecretKeySize = 32;
inline constexpr std::size_t kXOnlyPublicKeySize = 32;
inline constexpr std::size_t kBip340SignatureSize = 64;

using Bip340Signature = std::array<std::uint8_t, kBip340SignatureSize>;

// A BIP-340 x-only public key: the x coordinate of a point on secp256k1
// (the point with even y). Checked to be on the curve when imported.
class XOnlyPublicKey {
 public:
  static std::expected<XOnlyPublicKey, CryptoError> from_bytes(base::ByteView bytes);

  const std::array<std::uint8_t, kXOnlyPublicKeySize>& bytes() const { return bytes_; }
  base::ByteView view() const { return bytes_; }

  friend bool operator==(const XOnlyPublicKey& a, const XOnlyPublicKey& b) { return a.bytes_ == b.bytes_; }

 private:
  XOnlyPublicKey() = default;
  friend class Secp256k1KeyPair;
  friend bool bip340_verify(const XOnlyPublicKey&, base::ByteView, base::ByteView);
  std::array<std::uint8_t, kXOnlyPublicKeySize> bytes_{};
  // The parsed point, kept so that verification does not lift x again.
  std::array<std::uint8_t, 64> parsed_{};
};

// A secp256k1 secret key (a scalar in 1 to n - 1) with its x-only public
// key. Immutable; copies share one key object, which wipes the secret when
// the last copy goes.
class Secp256k1KeyPair {
 public:
  // Refuses 32 bytes that are zero or not below the group order.
  static std::expected<Secp256k1KeyPair, CryptoError> from_secret(base::ByteView secret);
  static std::expected<Secp256k1KeyPair, CryptoError> generate(Random random);

  const XOnlyPublicKey& public_key() const;
  base::ByteView secret() const;

  // BIP-340 signature over `message` (any length; 32 bytes in the common
  // case of a digest), with the caller's auxiliary randomness.
  std::expected<Bip340Signature, CryptoError> sign(base::ByteView message,
                                                   std::span<const std::uint8_t, 32> aux_rand) const;

  struct Impl;

 private:
  explicit Secp256k1KeyPair(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend std::expected<Secret32, CryptoError> secp256k1_ecdh_x(const Secp256k1KeyPair&, const XOnlyPublicKey&);
  std::shared_ptr<const Impl> impl_;
};

// True when `signature` is a valid BIP-340 signature of `message` under `key`.
bool bip340_verify(const XOnlyPublicKey& key, base::ByteView message, base::ByteView signature);

// Elliptic-curve Diffie-Hellman on secp256k1: the x coordinate (32 bytes,
// big-endian, unhashed) of the own secret times the peer's point.
std::expected<Secret32, CryptoError> secp256k1_ecdh_x(const Secp256k1KeyPair& own, const XOnlyPublicKey& peer);

}  // namespace kestrane::crypto
