/*
 * Hashes a byte view through the xxHash library with the engine's seed.
 */
#include "engine/common/checksum.h"

#include <xxhash.h>

namespace vorn {

std::uint32_t vorn_xxh32(kestrane::base::ByteView bytes) { return XXH32(bytes.data(), bytes.size(), kVornSeed); }

}  // namespace vorn
