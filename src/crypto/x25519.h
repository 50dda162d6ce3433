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

inline constexpr std::size_t kX25519KeySize = 32;

// An X25519 public key (RFC 7748 u-coordinate). Every 32-byte string is a
// valid input to X25519; keys of small order are caught by `x25519`, whose
// output would then be all zeros.
class X25519PublicKey {
 public:
  static std::expected<X25519PublicKey, CryptoError> from_bytes(base::ByteView bytes);

  const std::array<std::uint8_t, kX25519KeySize>& bytes() const { return bytes_; }
  base::ByteView view() const { return bytes_; }

  friend bool operator==(const X25519PublicKey&, const X25519PublicKey&) = default;

 private:
  explicit X25519PublicKey(const std::array<std::uint8_t, kX25519KeySize>& bytes) : bytes_(bytes) {}
  friend class X25519PrivateKey;
  std::array<std::uint8_t, kX25519KeySize> bytes_;
};

class X25519PrivateKey;
// The X25519 shared secret; refused when it is all zeros (a small-order peer key).
std::expected<Secret32, CryptoError> x25519(const X25519PrivateKey& own, const X25519PublicKey& peer);

// An X25519 private key with its public key. Immutable; copies share one
// key object, which wipes the secret when the last copy goes.
class X25519PrivateKey {
 public:
  static std::expected<X25519PrivateKey, CryptoError> from_bytes(base::ByteView secret);
  static std::expected<X25519PrivateKey, CryptoError> generate(Random random);

  const X25519PublicKey& public_key() const;
  // The 32 secret bytes, for storage.
  base::ByteView secret() const;

  struct Impl;

 private:
  friend std::expected<Secret32, CryptoError> x25519(const X25519PrivateKey& own, const X25519PublicKey& peer);
  friend class X25519Agreement;
  explicit X25519PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Agreements under one private key with a context built once; the last peer
// key stays imported, so repeated agreements with one peer cost only the
// scalar multiplication. Not for concurrent use. Gives exactly what `x25519`
// gives.
class X25519Agreement {
 public:
  explicit X25519Agreement(const X25519PrivateKey& own);
  ~X25519Agreement();
  X25519Agreement(X25519Agreement&&) noexcept;
  X25519Agreement& operator=(X25519Agreement&&) noexcept;
  X25519Agreement(const X25519Agreement&) = delete;
  X25519Agreement& operator=(const X25519Agreement&) = delete;

  const X25519PrivateKey& key() const { return own_; }
  std::expected<Secret32, CryptoError> derive(const X25519PublicKey& peer);

  struct State;

 private:
  X25519PrivateKey own_;
  std::unique_ptr<State> state_;
};

}  // namespace kestrane::crypto
