#include "crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "crypto/internal/openssl.h"

namespace kestrane::crypto {

std::expected<void, CryptoError> Random::fill(std::span<std::uint8_t> out) const {
  if (env_) {
    env_->random_bytes(out);
    return {};
  }
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return std::unexpected(CryptoError(CryptoErrorKind::RandomFailure, internal::openssl_error_text()));
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace kestrane::crypto
