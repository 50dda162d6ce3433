/*
 * Builds the three kinds of file-chunk read error and renders them as text. Each factory fills
 * only the details its kind needs, and display reads back exactly those.
 */
#include "protocol_api/error/file_chunk_read_error.h"

#include <fmt/format.h>

namespace kestrane::protocol {

FileChunkReadError FileChunkReadError::unexpected_end(std::string field) {
  return FileChunkReadError(Kind::UnexpectedEnd, std::move(field));
}

FileChunkReadError FileChunkReadError::exceeds_maximum(std::string field, std::uint64_t value, std::uint64_t limit) {
  FileChunkReadError e(Kind::ExceedsMaximum, std::move(field));
  e.value_ = value;
  e.limit_ = limit;
  return e;
}

FileChunkReadError FileChunkReadError::invalid_utf8(std::string field, std::string reason) {
  FileChunkReadError e(Kind::InvalidUtf8, std::move(field));
  e.reason_ = std::move(reason);
  return e;
}

std::string FileChunkReadError::display() const {
  switch (kind_) {
    case Kind::UnexpectedEnd: return "unexpected end of data reading " + field_;
    // Field "name" with value 300 and limit 255 gives: name 300 exceeds maximum 255.
    case Kind::ExceedsMaximum: return fmt::format("{} {} exceeds maximum {}", field_, value_, limit_);
    case Kind::InvalidUtf8: return fmt::format("invalid {} UTF-8: {}", field_, reason_);
  }
  // Reached only if kind_ holds no listed value; the text is then the bare field name.
  return field_;
}

}  // namespace kestrane::protocol
