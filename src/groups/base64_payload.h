#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kestrane::groups {

// Encoded texts longer than this are refused before any decoding, which
// bounds one frame's MLS bytes to 786,432 bytes.
inline constexpr std::size_t kMaxBase64PayloadBytes = 1'048'576;

// Strict standard base64 of a frame's MLS bytes. The error is a text:
// "payload too large: {len} encoded bytes exceeds 1048576 limit", or the
// decoder's own text.
std::expected<base::Bytes, std::string> decode_base64_payload(std::string_view text);

}  // namespace kestrane::groups
