/*
 * Writes and reads unsigned LEB128 integers; the reader moves the caller's position only on
 * success.
 */
#include "base/varint.h"

namespace kestrane::base {

void write_uvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::expected<std::uint64_t, VarintError> read_uvarint(ByteView in, std::size_t& pos, unsigned bits) {
  const unsigned max_bytes = (bits + 6) / 7;
  // For 32 bits there are 5 bytes and the last has 32 - 28 = 4 bits left, so its limit is 15; a
  // continuation bit there exceeds the limit too.
  const unsigned last_limit = (1u << (bits - 7 * (max_bytes - 1))) - 1;
  std::uint64_t value = 0;
  std::size_t p = pos;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (p >= in.size()) return std::unexpected(VarintError::EndOfInput);
    std::uint8_t b = in[p++];
    if (i == max_bytes - 1 && b > last_limit) return std::unexpected(VarintError::Unterminated);
    value |= std::uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      pos = p;
      return value;
    }
  }
  return std::unexpected(VarintError::Unterminated);
}

}  // namespace kestrane::base
