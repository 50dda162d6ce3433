#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace vorn {

// CRC-32 of IEEE 802.3 (zlib, PNG): reflected polynomial 0xEDB88320, initial
// value 0xFFFFFFFF, final complement. Feed pieces with `crc32_update`,
// starting from 0.
std::uint32_t crc32_update(std::uint32_t crc, kestrane::base::ByteView bytes);
inline std::uint32_t crc32(kestrane::base::ByteView bytes) { return crc32_update(0, bytes); }

}  // namespace vorn
