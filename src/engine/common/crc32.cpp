/*
 * Computes CRC-32 one byte at a time from a table built at compile time.
 */
#include "engine/common/crc32.h"

#include <array>

namespace vorn {

namespace {
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, kestrane::base::ByteView bytes) {
  // Undoes the previous call's final complement, so pieces chain; a start of 0 becomes 0xFFFFFFFF.
  crc = ~crc;
  for (std::uint8_t b : bytes) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace vorn
