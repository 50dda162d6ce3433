#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "base/env.h"
#include "crypto/error.h"

namespace kestrane::crypto {

// Where an operation draws its random bytes: always an Env (a FakeEnv in
// tests, for reproducible keys and nonces). Every function that needs
// randomness takes one, with no default, so none can bypass the Env.
class Random {
 public:
  Random(base::Env& env) : env_(&env) {}  // NOLINT: an Env stands in wherever a Random is taken

  std::expected<void, CryptoError> fill(std::span<std::uint8_t> out) const;

 private:
  base::Env* env_;
};

}  // namespace kestrane::crypto
