#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace kestrane::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;

// MD5, for checksums of formats that define one. Not for anything where an
// adversary chooses the input and collisions matter.
Md5Digest md5(base::ByteView data);

}  // namespace kestrane::crypto
