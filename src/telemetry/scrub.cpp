/*
 * Replaces an identifier with a shortened hash that takes in the secret first, so equal
 * identifiers stay linkable under one secret.
 */
#include "telemetry/scrub.h"

#include "base/bytes.h"
#include "base/hex.h"
#include "crypto/sha256.h"

namespace kestrane::telemetry {

std::string scrub_identifier(std::string_view identifier, const ScrubSecret& secret) {
  crypto::Sha256 h;
  h.update(secret);
  h.update(base::as_bytes(identifier));
  const crypto::Sha256Digest digest = h.finish();
  return base::to_hex(base::ByteView(digest.data(), 16));
}

}  // namespace kestrane::telemetry
