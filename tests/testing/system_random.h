#pragma once

// Real random bytes through the system's Env, for tests that need fresh keys
// or nonces but not particular ones (a FakeEnv gives reproducible ones).

#include "base/env.h"
#include "crypto/random.h"

namespace kestrane::testing {

inline crypto::Random system_random() { return crypto::Random(*base::system_env()); }

}  // namespace kestrane::testing
