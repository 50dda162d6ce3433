#pragma once

// The record frame: "KTS1", the big-endian u16 lengths of the key type and
// the key id, both names, then the value. It is the whole of a state record
// file and the plaintext of a sealed MLS record, so a file found under the
// wrong name is recognised instead of being handed back as another record.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kestrane::file_store {

inline constexpr std::size_t kFrameNameLimit = 4'096;
inline constexpr std::size_t kFrameValueLimit = 8'388'608;
inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::size_t kFrameHeaderReadLimit = kFrameHeaderSize + 2 * kFrameNameLimit;  // 8,200
inline constexpr std::size_t kStateRecordCeiling = kFrameValueLimit + kFrameHeaderReadLimit;  // 8,396,808

struct RecordFrame {
  std::string key_type;
  std::string key_id;
  std::size_t value_offset = 0;
};

struct FrameError {
  enum class Kind : std::uint8_t { NameTooLong, ValueTooLarge };
  Kind kind;
  std::size_t value_length = 0;
};

// The texts the stores report a refused frame with.
std::string frame_error_text(const FrameError& error);

std::expected<base::Bytes, FrameError> frame_record(std::string_view key_type, std::string_view key_id,
                                                    base::ByteView value);
std::optional<RecordFrame> parse_record_frame(base::ByteView bytes);

}  // namespace kestrane::file_store
