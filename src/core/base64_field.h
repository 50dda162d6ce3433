#pragma once

#include "base/base64.h"
#include "base/bytes.h"
#include "base/json_record.h"

namespace kestrane::core {

// A byte field of a record as one JSON string of standard padded base64.
inline void serialize_base64(base::json::Writer& w, base::ByteView bytes) { w.string(base::base64_encode(bytes)); }

// A JSON string decoded strictly; the decoder's text is the read error.
inline base::json::Result<base::Bytes> deserialize_base64(base::json::Reader& r) {
  auto text = r.read_string("a base64 string");
  if (!text) return std::unexpected(text.error());
  auto bytes = base::base64_decode(*text);
  if (!bytes) return std::unexpected(base::json::Error::custom(bytes.error().display()));
  return std::move(*bytes);
}

}  // namespace kestrane::core
