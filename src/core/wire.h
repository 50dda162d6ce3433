#pragma once

#include <cstdint>
#include <expected>

#include "base/bytes.h"
#include "core/core_error.h"
#include "core/message.h"

namespace kestrane::core {

// The first byte of a wire frame; no JSON text can begin with it.
inline constexpr std::uint8_t kWireV1Marker = 0xF5;

// Part kinds of a frame's trailing list.
inline constexpr std::uint16_t kWirePartContentTail = 1;
inline constexpr std::uint16_t kWirePartReplyContext = 2;

// The compact binary form of a message: 0xF5, then the 18 fields in order
// (varints, length-prefixed texts, the nested records as JSON texts), with a
// long canonical base64 tail of the content carried as raw bytes.
std::expected<base::Bytes, CoreError> encode_wire_v1(const Message& m);

// Reads a whole payload (marker included). Frame faults are
// CoreError::Deserialization; bad identifiers give the identifier errors.
// Bytes after the last field are ignored. With a `sealed_marker`, a content
// of that marker whose tail came raw keeps the tail as `sealed_bytes`.
std::expected<Message, CoreError> decode_wire_v1(base::ByteView frame, std::string_view sealed_marker = {});

}  // namespace kestrane::core
