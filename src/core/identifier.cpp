/*
 * Applies the identifier rules to raw bytes and words each refusal with the caller's label. The
 * full check tests the length and then hands over to the segment check, and the first rule broken
 * decides the error.
 */
#include "core/identifier.h"

#include <fmt/format.h>

namespace kestrane::core {

std::string IdentifierError::display() const {
  switch (kind_) {
    case Kind::Empty: return label_ + " cannot be empty";
    case Kind::DotSegment: return label_ + " cannot be '.' or '..' (path traversal)";
    case Kind::ControlCharacter: return label_ + " contains ASCII control characters";
    case Kind::Separator: return label_ + " contains invalid characters ('/', '\\', or ':')";
    case Kind::TooLong:
      return fmt::format("{} exceeds the maximum length of {} bytes ({} bytes)", label_, kMaxIdentifierBytes, length_);
  }
  return label_;
}

std::expected<void, IdentifierError> check_identifier_segment(std::string_view text, std::string_view label) {
  using Kind = IdentifierError::Kind;
  if (text.empty()) return std::unexpected(IdentifierError(Kind::Empty, label));
  if (text == "." || text == "..") return std::unexpected(IdentifierError(Kind::DotSegment, label));
  // Unsigned, because where char is signed a UTF-8 byte of 0x80 or more would be negative and be
  // refused as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return std::unexpected(IdentifierError(Kind::ControlCharacter, label));
  // A separate pass, so a control character anywhere is reported ahead of a separator, even one
  // that stands earlier in the text.
  for (char c : text)
    if (c == '/' || c == '\\' || c == ':') return std::unexpected(IdentifierError(Kind::Separator, label));
  return {};
}

std::expected<void, IdentifierError> validate_identifier(std::string_view text, std::string_view label) {
  if (text.size() > kMaxIdentifierBytes)
    return std::unexpected(IdentifierError(IdentifierError::Kind::TooLong, label, text.size()));
  return check_identifier_segment(text, label);
}

}  // namespace kestrane::core
