#pragma once

#include <memory>

#include "base/bytes.h"
#include "crypto/sha256.h"

namespace kestrane::crypto {

// HMAC-SHA256 (RFC 2104) of `data` under `key` (any length).
Sha256Digest hmac_sha256(base::ByteView key, base::ByteView data);

// Incremental HMAC-SHA256 under one key: the key pads are hashed once, and
// after `finish` the object is ready for the next message under that key.
// Not for concurrent use; the keyed state is wiped when the object goes.
class HmacSha256 {
 public:
  explicit HmacSha256(base::ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  HmacSha256& update(base::ByteView data);
  Sha256Digest finish();
  // The MAC of one whole message; any unfinished message is dropped.
  Sha256Digest mac(base::ByteView data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrane::crypto
