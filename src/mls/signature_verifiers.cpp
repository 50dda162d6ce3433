/*
 * Checks Ed25519 signatures with parsed keys that are kept between calls. A check takes the key's
 * entry out of the table, or parses the key, verifies without holding the table lock, and puts the
 * entry back at the front. The list holds the entries by last use and the map finds them by key;
 * both change under one lock.
 */
#include "mls/signature_verifiers.h"

#include <algorithm>

namespace kestrane::mls {

MlsResult<bool> SignatureVerifiers::verify(base::ByteView public_key, base::ByteView message,
                                           base::ByteView signature) {
  Kept verifier;
  if (public_key.size() == crypto::kEd25519PublicKeySize) {
    Key key;
    std::copy(public_key.begin(), public_key.end(), key.begin());
    verifier = take(key);
  }
  if (verifier.empty()) return mls_fail(MlsError::Kind::InvalidPublicKey, "Invalid Ed25519 public key: signature error");
  if (signature.size() != crypto::kEd25519SignatureSize) {
    // The key itself was good, so it is kept even though the signature has the wrong length.
    put_back(std::move(verifier));
    return mls_fail(MlsError::Kind::VerificationFailed, "Invalid signature format: signature error");
  }
  const bool ok = verifier.front().second.verify(message, signature);
  put_back(std::move(verifier));
  return ok;
}

// Verifiers taken out for a running check are not counted.
std::size_t SignatureVerifiers::size() { return base::lock_or_recover(table_)->by_key.size(); }

SignatureVerifiers& SignatureVerifiers::shared() {
  // Never destroyed: freed at exit, its key objects could go after the
  // crypto library's own teardown.
  static SignatureVerifiers* verifiers = new SignatureVerifiers();
  return *verifiers;
}

SignatureVerifiers::Kept SignatureVerifiers::take(const Key& key) {
  Kept out;
  {
    auto table = base::lock_or_recover(table_);
    if (auto it = table->by_key.find(key); it != table->by_key.end()) {
      // Splicing moves the list node itself, so the verifier is neither copied nor parsed again.
      out.splice(out.begin(), table->recent_first, it->second);
      table->by_key.erase(it);
      return out;
    }
  }
  auto parsed = crypto::Ed25519PublicKey::from_bytes(key);
  if (parsed) out.emplace_back(key, crypto::Ed25519Verifier(*parsed));
  return out;
}

void SignatureVerifiers::put_back(Kept verifier) {
  auto table = base::lock_or_recover(table_);
  const Key& key = verifier.front().first;
  // Another check of the same key put its own back meanwhile.
  if (table->by_key.contains(key)) return;
  // The node keeps its address, so `key` stays valid after the splice.
  table->recent_first.splice(table->recent_first.begin(), verifier);
  table->by_key.emplace(key, table->recent_first.begin());
  while (table->by_key.size() > capacity_) {
    // The map entry goes first because its key is read from the list node that pop_back destroys.
    // With capacity 64, a 65th key pushes out the last one; capacity is at least 1, so the entry
    // just added stays.
    table->by_key.erase(table->recent_first.back().first);
    table->recent_first.pop_back();
  }
}

}  // namespace kestrane::mls
