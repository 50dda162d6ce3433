#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/bytes.h"

namespace kestrane::base {

// Unsigned LEB128: 7 bits a byte, least significant group first, the high
// bit set on every byte but the last. The writer uses the shortest form.
void write_uvarint(Bytes& out, std::uint64_t v);

// Zigzag: 0, -1, 1, -2, 2 ... as 0, 1, 2, 3, 4 ...
constexpr std::uint64_t zigzag_encode(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// A zigzag value as unsigned LEB128.
inline void write_svarint(Bytes& out, std::int64_t v) { write_uvarint(out, zigzag_encode(v)); }

enum class VarintError : std::uint8_t {
  EndOfInput,    // the input ends inside the value
  Unterminated,  // longer than the type allows, or its last byte carries bits the type lacks
};

// Reads an unsigned LEB128 value of at most `bits` bits (16, 32 or 64) at
// in[pos] and advances pos. A value may take ceil(bits / 7) bytes, the last
// of which may only hold the remaining high bits; over-long forms within
// that limit are accepted (0x80 0x00 reads as 0).
std::expected<std::uint64_t, VarintError> read_uvarint(ByteView in, std::size_t& pos, unsigned bits = 64);

}  // namespace kestrane::base
