/*
 * Puts a record's key type and key id in front of its value, and reads them back. Framing refuses
 * names or values over the limits. Parsing needs just the header and both names, so the leading
 * bytes of a file are enough, and it reports where the value starts instead of copying it.
 */
#include "file_store/record_frame.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace kestrane::file_store {
namespace {

constexpr std::uint8_t kFrameMagic[4] = {'K', 'T', 'S', '1'};

void put_u16(base::Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::string frame_error_text(const FrameError& error) {
  if (error.kind == FrameError::Kind::NameTooLong)
    return fmt::format("key type or key id exceeds {} bytes", kFrameNameLimit);
  return fmt::format("record is {} bytes, over the {} byte limit", error.value_length, kFrameValueLimit);
}

std::expected<base::Bytes, FrameError> frame_record(std::string_view key_type, std::string_view key_id,
                                                    base::ByteView value) {
  if (key_type.size() > kFrameNameLimit || key_id.size() > kFrameNameLimit)
    return std::unexpected(FrameError{FrameError::Kind::NameTooLong});
  if (value.size() > kFrameValueLimit) return std::unexpected(FrameError{FrameError::Kind::ValueTooLarge, value.size()});
  base::Bytes out;
  out.reserve(kFrameHeaderSize + key_type.size() + key_id.size() + value.size());
  out.insert(out.end(), std::begin(kFrameMagic), std::end(kFrameMagic));
  // The check above caps both lengths at 4,096, so they fit in two bytes: a 300-byte name is
  // written as 0x01 0x2C.
  put_u16(out, key_type.size());
  put_u16(out, key_id.size());
  out.insert(out.end(), key_type.begin(), key_type.end());
  out.insert(out.end(), key_id.begin(), key_id.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::optional<RecordFrame> parse_record_frame(base::ByteView bytes) {
  if (bytes.size() < kFrameHeaderSize) return std::nullopt;
  if (!std::equal(std::begin(kFrameMagic), std::end(kFrameMagic), bytes.begin())) return std::nullopt;
  const std::size_t t = (std::size_t{bytes[4]} << 8) | bytes[5];
  const std::size_t i = (std::size_t{bytes[6]} << 8) | bytes[7];
  if (t > kFrameNameLimit || i > kFrameNameLimit) return std::nullopt;
  // No length is stored for the value: whatever follows the names is the value, and it may be
  // empty. Names of 5 and 3 bytes need at least 8 + 5 + 3 = 16 bytes, and 16 is then the value's
  // offset.
  if (bytes.size() < kFrameHeaderSize + t + i) return std::nullopt;
  std::string_view type = base::as_chars(bytes.subspan(kFrameHeaderSize, t));
  std::string_view id = base::as_chars(bytes.subspan(kFrameHeaderSize + t, i));
  if (!base::is_valid_utf8(type) || !base::is_valid_utf8(id)) return std::nullopt;
  return RecordFrame{std::string(type), std::string(id), kFrameHeaderSize + t + i};
}

}  // namespace kestrane::file_store
