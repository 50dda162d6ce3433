/*
 * Keeps imported Ed25519 keys and hands out pointers into its own members. A pointer from signer()
 * lasts until another seed is asked for or clear runs. Verifiers are replaced in place when a
 * leaf's key changes, and a key that fails to import leaves the old entry alone.
 */
#include "rfc9420/signature_key_cache.h"

#include <algorithm>

#include "crypto/constant_time.h"

namespace rfc9420 {

namespace crypto = kestrane::crypto;

Result<crypto::Ed25519Signer*> SignatureKeyCache::signer(ByteView private_key) {
  if (!signer_ || !crypto::constant_time_equal(signer_->key().seed(), private_key)) {
    auto key = crypto::Ed25519PrivateKey::from_seed(private_key);
    if (!key) return fail(ErrorCode::Crypto, "bad signature private key: " + key.error().display());
    signer_.emplace(std::move(*key));
  }
  return &*signer_;
}

crypto::Ed25519Verifier* SignatureKeyCache::verifier(LeafIndex leaf, ByteView public_key) {
  auto it = verifiers_.find(leaf);
  if (it != verifiers_.end() && std::ranges::equal(it->second.public_key().view(), public_key)) return &it->second;
  auto key = crypto::Ed25519PublicKey::from_bytes(public_key);
  if (!key) return nullptr;
  if (it != verifiers_.end()) {
    it->second = crypto::Ed25519Verifier(*key);
    return &it->second;
  }
  // The 257th leaf empties the whole map, which ends every verifier pointer handed out before.
  if (verifiers_.size() >= kMaxVerifiers) verifiers_.clear();
  return &verifiers_.emplace(leaf, crypto::Ed25519Verifier(*key)).first->second;
}

void SignatureKeyCache::clear() {
  signer_.reset();
  verifiers_.clear();
}

}  // namespace rfc9420
