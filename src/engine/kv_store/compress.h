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

}  // namespace vorn
