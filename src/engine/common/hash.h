#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// Fast mixing for the engine's in-process hash tables (peers, ids, tree
// nodes); the values never leave the process.
inline std::size_t hash_mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

}  // namespace vorn
