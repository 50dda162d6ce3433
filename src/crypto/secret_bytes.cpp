/*
 * Wipes secret buffers through OPENSSL_cleanse, a write the optimiser does not drop, and words the
 * length error that SecretArray reports.
 */
#include "crypto/secret_bytes.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace kestrane::crypto {

void secure_zero(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string secret_length_message(std::size_t expected, std::size_t got) {
  return fmt::format("secret must be {} bytes, got {}", expected, got);
}

}  // namespace kestrane::crypto
