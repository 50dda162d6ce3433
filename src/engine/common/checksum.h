#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace vorn {

// The seed of every xxHash32 the engine stores: the bytes "VORN" read as a
// little-endian u32. Fixed by the file and blob formats.
inline constexpr std::uint32_t kVornSeed = 0x4E524F56;

std::uint32_t vorn_xxh32(kestrane::base::ByteView bytes);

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

}  // namespace vorn
