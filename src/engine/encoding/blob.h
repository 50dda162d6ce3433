#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "base/bytes.h"
#include "engine/common/error.h"
#include "engine/encoding/encode_mode.h"

namespace vorn {

// An export blob: "vorn", a 16-byte checksum field, the mode (u16 big-endian)
// at byte 20 and the body from byte 22. The fast modes checksum bytes 20 to
// the end with xxHash32 (seed "VORN" as u32 little-endian, stored little-endian
// in bytes 16-19); the outdated modes with MD5 over the same bytes.
inline constexpr std::size_t kBlobHeaderLen = 22;

// A checked header; the body points into the caller's blob.
struct BlobHeader {
  kestrane::base::ByteView body;  // bytes 22 to the end
  EncodeMode mode = EncodeMode::FastUpdates;
};

// Length, magic, mode (before the checksum, so a damaged mode field is
// reported as such) and checksum, in this order.
std::expected<BlobHeader, VornError> parse_blob_header(kestrane::base::ByteView blob);

namespace detail {
kestrane::base::Bytes start_blob(EncodeMode mode, std::size_t capacity);
void seal_blob(kestrane::base::Bytes& blob);
}  // namespace detail

// The blob for a body written by `write_body(Bytes&)`, which returns
// std::expected<void, E>; its error comes back unchanged.
template <class E, class F>
std::expected<kestrane::base::Bytes, E> write_blob_with_header(EncodeMode mode, std::size_t capacity, F&& write_body) {
  kestrane::base::Bytes out = detail::start_blob(mode, capacity);
  std::expected<void, E> r = write_body(out);
  if (!r) return std::unexpected(std::move(r.error()));
  detail::seal_blob(out);
  return out;
}

}  // namespace vorn
