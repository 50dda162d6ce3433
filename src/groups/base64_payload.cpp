/*
 * Checks the encoded length before decoding, so an oversized text costs no decoding work; exactly
 * 1,048,576 characters still pass. Failures come back as text.
 */
#include "groups/base64_payload.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace kestrane::groups {

std::expected<base::Bytes, std::string> decode_base64_payload(std::string_view text) {
  if (text.size() > kMaxBase64PayloadBytes)
    return std::unexpected(
        fmt::format("payload too large: {} encoded bytes exceeds {} limit", text.size(), kMaxBase64PayloadBytes));
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

}  // namespace kestrane::groups
