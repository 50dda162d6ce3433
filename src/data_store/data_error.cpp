/*
 * Turns data store failures into readable text and into protocol errors. Each kind fills only some
 * of text_, reason_, a_ and b_, and display reads just those that its kind uses. The conversion
 * groups the kinds: faults in the arguments carry the display text, a size over the cap keeps its
 * two numbers, and corruption, poisoning and engine failures all become DocumentCorrupt.
 */
#include "data_store/data_error.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace kestrane::data_store {

using protocol::ProtocolError;

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 1;
    const char32_t c = base::decode_utf8_at(name, i, len);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(name.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string DataError::display() const {
  switch (kind_) {
    case Kind::Corrupt: return "document data is corrupt: " + text_;
    case Kind::Poisoned: return "document handle is poisoned by an earlier decode failure";
    case Kind::OverCap: return fmt::format("document is {} bytes compacted, over the {} byte cap", a_, b_);
    case Kind::ValueTooLarge: return fmt::format("value is {} bytes, over the {} byte limit", a_, b_);
    case Kind::InvalidName: return "invalid name " + quote_name(text_) + ": " + reason_;
    case Kind::InvalidAttachment: return "invalid attachment: " + text_;
    case Kind::OutOfRange: return fmt::format("position {} is out of range for length {}", a_, b_);
    case Kind::Engine: return "data operation failed: " + text_;
    case Kind::InvalidValue: return "invalid value: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return text_;
}

ProtocolError DataError::into_protocol_error() const {
  switch (kind_) {
    case Kind::Corrupt: return ProtocolError::with_text(ProtocolError::Kind::DocumentCorrupt, text_);
    case Kind::Poisoned:
      return ProtocolError::with_text(ProtocolError::Kind::DocumentCorrupt,
                                      "document handle poisoned by an earlier decode failure");
    case Kind::OverCap: return ProtocolError::document_too_large(a_, b_);
    // These kinds go out as invalid arguments with their full wording: out_of_range(5, 3) gives
    // "position 5 is out of range for length 3".
    case Kind::ValueTooLarge:
    case Kind::InvalidName:
    case Kind::InvalidAttachment:
    case Kind::OutOfRange:
    case Kind::InvalidValue: return ProtocolError::invalid_argument(display());
    case Kind::Engine: return ProtocolError::with_text(ProtocolError::Kind::DocumentCorrupt, text_);
  }
  return ProtocolError::internal(display());
}

ProtocolError document_vanished() { return text_error("document vanished after open"); }

void remember_first_error(std::optional<std::string>& slot, const protocol::ProtocolStateError& e) {
  if (!slot) slot = e.display();
}

}  // namespace kestrane::data_store
