#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane::base {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Only ASCII: valid UTF-8 with a byte a character and a UTF-16 unit. Inline,
// as one pass with no branch per byte: typed text is mostly a few such bytes.
inline bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The first fault of `s`: "invalid utf-8 sequence of {n} bytes from index {i}"
// or "incomplete utf-8 byte sequence from index {i}"; empty when `s` is valid.
std::string utf8_fault(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Decodes the character at `s[pos]` of valid UTF-8; sets `len` to its byte count.
char32_t decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& len);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kestrane::base
