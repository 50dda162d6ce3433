#include "engine/arena/str_arena.h"

#include <algorithm>

#include "base/utf8.h"
#include "engine/common/fault.h"
#include "engine/utils/text_position.h"

namespace vorn {

[[gnu::hot]] void StrArena::alloc(std::string_view text) {
  if (text.empty()) return;
  last_alloc = len;
  // Typing and a small import bring a few ASCII bytes: one run within a
  // checkpoint's reach, a byte a character and a UTF-16 unit.
  if (text.size() <= kIndexInterval && kestrane::base::is_ascii(text)) {
    const auto n = static_cast<std::uint32_t>(text.size());
    flush(text, n, n);
    return;
  }
  std::size_t start = 0, i = 0;
  std::uint32_t utf16 = 0, chars = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      // ASCII up to the next checkpoint: a byte is a character and a UTF-16
      // unit.
      std::size_t stop = std::min(text.size(), start + kIndexInterval + 1);
      std::size_t j = i + 1;
      while (j < stop && static_cast<unsigned char>(text[j]) < 0x80) ++j;
      auto k = static_cast<std::uint32_t>(j - i);
      utf16 += k;
      chars += k;
      i = j;
    } else {
      std::size_t n = utf8_char_len(static_cast<unsigned char>(text[i]));
      utf16 += n == 4 ? 2 : 1;
      ++chars;
      i = std::min(i + n, text.size());
    }
    if (i - start > kIndexInterval) {
      flush(text.substr(start, i - start), utf16, chars);
      start = i;
      utf16 = chars = 0;
    }
  }
  if (i > start) flush(text.substr(start, i - start), utf16, chars);
}

std::uint32_t StrArena::unicode_to_byte(std::uint32_t pos) const {
  if (index.empty()) {
    if (pos == 0) return 0;
    fault("unicode position beyond the string arena");
  }
  // Mostly the text added last is asked for, past the last entry: where
  // the search would end.
  auto it = pos >= index.back().unicode
                ? index.end()
                : std::upper_bound(index.begin(), index.end(), pos,
                                   [](std::uint32_t p, const StrIndexEntry& e) { return p < e.unicode; });
  const StrIndexEntry& e = *(it - 1);
  if (e.unicode == pos) return e.bytes;
  // A stretch between index entries with as many bytes as characters is
  // ASCII: no need to step through it.
  const StrIndexEntry& next = it == index.end() ? len : *it;
  if (pos <= next.unicode && next.bytes - e.bytes == next.unicode - e.unicode) return e.bytes + (pos - e.unicode);
  const StrIndexEntry& from = last_alloc.unicode > e.unicode && last_alloc.unicode <= pos ? last_alloc : e;
  std::size_t off = from.bytes;
  std::uint32_t left = pos - from.unicode;
  const std::string_view text = kestrane::base::as_chars(bytes.view());
  while (left > 0) {
    if (off >= text.size()) fault("unicode position beyond the string arena");
    off += utf8_char_len(static_cast<unsigned char>(text[off]));
    --left;
  }
  if (off > text.size()) fault("unicode position beyond the string arena");
  return static_cast<std::uint32_t>(off);
}

std::pair<std::uint32_t, std::uint32_t> StrArena::unicode_range_to_bytes(std::uint32_t start, std::uint32_t end) const {
  const std::uint32_t a = unicode_to_byte(start);
  // Character boundaries are where a walk from the index finds them, so a
  // walk on from the start lands where unicode_to_byte(end) would.
  constexpr std::uint32_t kShortRange = 64;
  if (end < start || end - start > kShortRange) return {a, unicode_to_byte(end)};
  const std::string_view text = kestrane::base::as_chars(bytes.view());
  std::size_t off = a;
  for (std::uint32_t left = end - start; left > 0; --left) {
    if (off >= text.size()) fault("unicode position beyond the string arena");
    off += utf8_char_len(static_cast<unsigned char>(text[off]));
  }
  if (off > text.size()) fault("unicode position beyond the string arena");
  return {a, static_cast<std::uint32_t>(off)};
}

StrArena::Span StrArena::unicode_span_walked(std::uint32_t start, std::uint32_t end) const {
  const auto [a, b] = unicode_range_to_bytes(start, end);
  if (a > b) fault("assertion failed: start <= end");
  return {a, b, utf16_len_of(kestrane::base::as_chars(bytes.view()).substr(a, b - a))};
}

}  // namespace vorn
