#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace vorn {

// Positions in text come in three units: UTF-8 bytes, Unicode characters
// and UTF-16 code units. A text run carries its cached lengths, which give
// the conversions their shortcuts: an ASCII run (bytes = characters) and a
// run inside the Basic Multilingual Plane (UTF-16 units = characters) convert
// without reading a byte.
struct TextRun {
  std::string_view text;  // valid UTF-8
  std::uint32_t unicode_len = 0;
  std::uint32_t utf16_len = 0;

  static TextRun of(std::string_view text);
};

// The byte length of the character a valid UTF-8 lead byte starts.
inline std::size_t utf8_char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::uint32_t unicode_len_of(std::string_view text);
std::uint32_t utf16_len_of(std::string_view text);

// The Unicode position of a UTF-8 offset (exact), or, when the offset falls
// inside a character or beyond the run, the character position reached.
std::expected<std::uint64_t, std::uint64_t> utf8_to_unicode_index(const TextRun& run, std::uint64_t byte_offset);
// The same for a UTF-16 offset; between the two halves of a surrogate pair
// fails with the characters before it.
std::expected<std::uint64_t, std::uint64_t> utf16_to_unicode_index(const TextRun& run, std::uint64_t utf16_offset);

// Byte and UTF-16 lengths of the first `chars` characters of valid UTF-8.
struct TextPrefix {
  std::size_t bytes = 0;
  std::size_t utf16 = 0;
};
// A count beyond the text's characters is a caller's fault.
TextPrefix text_prefix(std::string_view text, std::size_t chars);
inline std::size_t unicode_to_utf8_index(std::string_view text, std::size_t chars) {
  return text_prefix(text, chars).bytes;
}

}  // namespace vorn
