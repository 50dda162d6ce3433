/*
 * Settles unequal lengths and empty input first, so CRYPTO_memcmp gets only equal, non-empty
 * ranges.
 */
#include "crypto/constant_time.h"

#include <openssl/crypto.h>

namespace kestrane::crypto {

bool constant_time_equal(base::ByteView a, base::ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrane::crypto
