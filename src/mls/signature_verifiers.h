#pragma once

// Ed25519 public keys kept parsed for checking their signatures again: a
// key's decoding, its curve check and its import cost about a fifth of a
// verification, and the same few keys sign most of what a device checks
// (its peers' acknowledgements and controls). At most `capacity` keys; the
// one used longest ago makes room. Safe to share between threads: a key's
// verifier is taken out while it checks, so no check waits on another.

#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <utility>

#include "base/bytes.h"
#include "base/sync.h"
#include "crypto/ed25519.h"
#include "mls/mls_error.h"

namespace kestrane::mls {

class SignatureVerifiers {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  explicit SignatureVerifiers(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  SignatureVerifiers(const SignatureVerifiers&) = delete;
  SignatureVerifiers& operator=(const SignatureVerifiers&) = delete;

  // What verify_signature answers (identity_services.h), from the kept key
  // when there is one.
  MlsResult<bool> verify(base::ByteView public_key, base::ByteView message, base::ByteView signature);
  // Keys kept now.
  std::size_t size();

  // The one the process's checks share (verify_signature's).
  static SignatureVerifiers& shared();

 private:
  using Key = std::array<std::uint8_t, crypto::kEd25519PublicKeySize>;
  using Kept = std::list<std::pair<Key, crypto::Ed25519Verifier>>;
  struct Table {
    Kept recent_first;
    std::map<Key, Kept::iterator> by_key;
  };

  // The key's verifier, out of the table; a freshly parsed one when none
  // was kept; nothing when the bytes are no valid key.
  Kept take(const Key& key);
  // Back in the table as the one used last.
  void put_back(Kept verifier);

  const std::size_t capacity_;
  base::Mutex<Table> table_;
};

}  // namespace kestrane::mls
