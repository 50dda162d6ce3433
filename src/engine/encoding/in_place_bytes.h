#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/bytes.h"

namespace vorn {

// The serial form's numbers and fields read in place, for the one-pass
// reads of well-formed blocks: a read that fails hands the block to the
// general reader, which names what is wrong. u64 and u32 take a number in
// fewer bytes than its type's longest form (nine for 64 bits, four for 32),
// so no last byte needs that form's range check: a longer one fails.
struct InPlaceBytes {
  const std::uint8_t* at;
  const std::uint8_t* end;

  explicit InPlaceBytes(kestrane::base::ByteView b) : at(b.data()), end(b.data() + b.size()) {}

  bool byte(std::uint8_t& out) {
    if (at == end) return false;
    out = *at++;
    return true;
  }
  [[gnu::always_inline]] bool leb(std::size_t max_bytes, std::uint64_t& out) {
    // Most of a small block's numbers and lengths take one byte.
    if (at != end && *at < 0x80) [[likely]] {
      out = *at++;
      return true;
    }
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < max_bytes && at != end; ++i) {
      const std::uint8_t b = *at++;
      x |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        out = x;
        return true;
      }
    }
    return false;
  }
  [[gnu::always_inline]] bool u64(std::uint64_t& out) { return leb(9, out); }
  bool u32(std::uint32_t& out) {
    std::uint64_t x;
    if (!leb(4, x)) return false;
    out = static_cast<std::uint32_t>(x);
    return true;
  }
  // A u32 in any of its forms, up to five bytes, the range checked.
  [[gnu::always_inline]] bool u32_whole(std::uint32_t& out) {
    std::uint64_t v;
    if (!leb(5, v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  [[gnu::always_inline]] bool i64(std::int64_t& out) {
    std::uint64_t u;
    if (!leb(9, u)) return false;
    out = static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1)));
    return true;
  }
  bool i32(std::int32_t& out) {
    std::uint32_t u;
    if (!u32(u)) return false;
    out = static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1)));
    return true;
  }
  // A boolean or an option tag: one byte, 0 or 1.
  bool flag(bool& out) {
    if (at == end || *at > 1) return false;
    out = *at++ == 1;
    return true;
  }
  // A field: its LEB128 length and that many bytes, read in place.
  [[gnu::always_inline]] bool field(kestrane::base::ByteView& out) {
    std::uint64_t len;
    if (!leb(9, len) || len > static_cast<std::uint64_t>(end - at)) return false;
    out = kestrane::base::ByteView(at, static_cast<std::size_t>(len));
    at += len;
    return true;
  }
};

}  // namespace vorn
