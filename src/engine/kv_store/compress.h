#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/bytes.h"
#include "engine/common/debug.h"
#include "engine/common/error.h"

namespace vorn {

// How a sorted-table block is stored: raw, or as one LZ4 frame.
enum class CompressionType : std::uint8_t { None = 0, LZ4 = 1 };
inline void debug_fmt(DebugFmt& f, CompressionType t) { f.write(t == CompressionType::None ? "None" : "LZ4"); }

// Appends `bytes` raw or as one LZ4 frame (independent blocks, no checksums,
// no content size; the block size follows the input size).
void compress_into(kestrane::base::Bytes& out, kestrane::base::ByteView bytes, CompressionType type);

// Appends the decoded body. An LZ4 frame that would inflate past `max_len`
// is refused before more than that is allocated.
std::expected<void, VornError> decompress_into(kestrane::base::Bytes& out, kestrane::base::ByteView stored,
                                               CompressionType type, std::size_t max_len);

// The decoded body, written to the front of `scratch`, which only ever grows
// so that a reused scratch costs no allocation or clearing; a raw body is
// `stored` itself. The same limit and errors as decompress_into.
std::expected<kestrane::base::ByteView, VornError> decompress_view(kestrane::base::Bytes& scratch,
                                                                   kestrane::base::ByteView stored,
                                                                   CompressionType type, std::size_t max_len);

// The decoded length, checked as decompress_into checks it, without keeping
// the decoded bytes.
std::expected<std::size_t, VornError> decompressed_length(kestrane::base::ByteView stored, CompressionType type,
                                                          std::size_t max_len);

}  // namespace vorn
