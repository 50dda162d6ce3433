#pragma once

// Signing and verification key objects kept across messages: a signer for
// the member's own key and a verifier per sender leaf, so a message costs
// the signature arithmetic only, not a key import and curve check. Each use
// checks the cached key against the one asked for, so a leaf whose key
// changed never needs invalidating. A copy keeps the signer's imported key
// (with a context of its own) and starts without verifiers.

#include <optional>
#include <unordered_map>

#include "crypto/ed25519.h"
#include "rfc9420/codec.h"
#include "rfc9420/error.h"
#include "rfc9420/types.h"

namespace rfc9420 {

class SignatureKeyCache {
 public:
  SignatureKeyCache() = default;
  SignatureKeyCache(const SignatureKeyCache& other) : signer_(other.signer_) {}
  SignatureKeyCache& operator=(const SignatureKeyCache& other) {
    if (this != &other) {
      clear();
      signer_ = other.signer_;
    }
    return *this;
  }
  SignatureKeyCache(SignatureKeyCache&&) noexcept = default;
  SignatureKeyCache& operator=(SignatureKeyCache&&) noexcept = default;

  // The signer for this Ed25519 seed.
  Result<kestrane::crypto::Ed25519Signer*> signer(ByteView private_key);
  // The verifier for a leaf's signature key; nothing when the key is not a
  // valid Ed25519 public key.
  kestrane::crypto::Ed25519Verifier* verifier(LeafIndex leaf, ByteView public_key);
  void clear();

 private:
  // Bounds the memory a large group's verifiers take.
  static constexpr std::size_t kMaxVerifiers = 256;

  std::optional<kestrane::crypto::Ed25519Signer> signer_;
  std::unordered_map<LeafIndex, kestrane::crypto::Ed25519Verifier> verifiers_;
};

}  // namespace rfc9420
