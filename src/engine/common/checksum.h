#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace vorn {

// The seed of every xxHash32 the engine stores: the bytes "VORN" read as a
// little-endian u32. Fixed by the file and blob formats.
inline constexpr std::uint32_t kVornSeed = 0x4E524F56;

inline void put_u32_le(kestrane::base::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// One load: the byte-by-byte form is not always folded into one.
inline std::uint32_t read_u32_le(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline void put_u16_le(kestrane::base::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline std::uint16_t read_u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

namespace xxh32_detail {

inline constexpr std::uint32_t kPrime1 = 0x9E3779B1u;
inline constexpr std::uint32_t kPrime2 = 0x85EBCA77u;
inline constexpr std::uint32_t kPrime3 = 0xC2B2AE3Du;
inline constexpr std::uint32_t kPrime4 = 0x27D4EB2Fu;
inline constexpr std::uint32_t kPrime5 = 0x165667B1u;

inline std::uint32_t lane_round(std::uint32_t acc, const std::uint8_t* lane) {
  return std::rotl(acc + read_u32_le(lane) * kPrime2, 13) * kPrime1;
}

}  // namespace xxh32_detail

// xxHash32 with the engine's seed, written out inline: most sums cover an
// update of a few dozen bytes, where a call into the library, its alignment
// checks and its dispatch cost about as much as the hashing.
inline std::uint32_t vorn_xxh32(kestrane::base::ByteView bytes) {
  using namespace xxh32_detail;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  std::uint32_t h = kVornSeed + kPrime5;
  if (bytes.size() >= 16) {
    std::uint32_t v1 = kVornSeed + kPrime1 + kPrime2, v2 = kVornSeed + kPrime2, v3 = kVornSeed, v4 = kVornSeed - kPrime1;
    do {
      v1 = lane_round(v1, p);
      v2 = lane_round(v2, p + 4);
      v3 = lane_round(v3, p + 8);
      v4 = lane_round(v4, p + 12);
      p += 16;
    } while (end - p >= 16);
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
  }
  h += static_cast<std::uint32_t>(bytes.size());
  for (; end - p >= 4; p += 4) h = std::rotl(h + read_u32_le(p) * kPrime3, 17) * kPrime4;
  for (; p != end; ++p) h = std::rotl(h + *p * kPrime5, 11) * kPrime1;
  h ^= h >> 15;
  h *= kPrime2;
  h ^= h >> 13;
  h *= kPrime3;
  h ^= h >> 16;
  return h;
}

}  // namespace vorn
