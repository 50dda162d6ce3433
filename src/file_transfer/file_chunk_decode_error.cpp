/*
 * Builds the decoder's errors with the details that belong to their kind and renders them as text;
 * equality compares those details too, not just the kind.
 */
#include "file_transfer/file_chunk_decode_error.h"

#include <fmt/format.h>

namespace kestrane::file_transfer {

FileChunkDecodeError FileChunkDecodeError::field_too_large(std::string label, std::uint64_t length,
                                                           std::uint64_t maximum) {
  // Only this kind sets the two numbers; for the others they stay 0.
  FileChunkDecodeError e(Kind::FieldTooLarge, std::move(label));
  e.length_ = length;
  e.maximum_ = maximum;
  return e;
}

FileChunkDecodeError FileChunkDecodeError::invalid_utf8(std::string label, std::string reason) {
  FileChunkDecodeError e(Kind::InvalidUtf8, std::move(label));
  e.reason_ = std::move(reason);
  return e;
}

std::string FileChunkDecodeError::display() const {
  switch (kind_) {
    case Kind::Truncated: return "unexpected end of data reading " + label_;
    case Kind::FieldTooLarge: return fmt::format("{} {} exceeds maximum {}", label_, length_, maximum_);
    case Kind::InvalidUtf8: return fmt::format("invalid {} UTF-8: {}", label_, reason_);
  }
  // Reached only by a value outside the enum.
  return label_;
}

}  // namespace kestrane::file_transfer
