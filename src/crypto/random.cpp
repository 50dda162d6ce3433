/*
 * Passes each request on to the Env, then reports success.
 */
#include "crypto/random.h"

namespace kestrane::crypto {

std::expected<void, CryptoError> Random::fill(std::span<std::uint8_t> out) const {
  env_->random_bytes(out);
  return {};
}

}  // namespace kestrane::crypto
