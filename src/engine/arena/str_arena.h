#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/id.h"
#include "engine/utils/append_only_bytes.h"
#include "engine/utils/text_chunk.h"

namespace vorn {

// The three lengths of the text up to a character boundary.
struct StrIndexEntry {
  std::uint32_t bytes = 0;
  std::uint32_t utf16 = 0;
  std::uint32_t unicode = 0;
  friend bool operator==(const StrIndexEntry&, const StrIndexEntry&) = default;
};

// All text ever inserted into a document, with a position checkpoint every
// 128 bytes so that a Unicode position converts with a short walk.
struct StrArena {
  std::vector<StrIndexEntry> index;
  AppendOnlyBytes bytes;
  StrIndexEntry len;
  // Where the last alloc began. The text just allocated is what the next
  // conversions ask for, so their walk starts here, not at a checkpoint
  // up to 128 bytes before.
  StrIndexEntry last_alloc;

  void alloc(std::string_view text);
  // alloc for text known to be ASCII, as a decoded insert is: a short one
  // is appended in place, with no character to count.
  void alloc_ascii(std::string_view text) {
    if (text.empty() || text.size() > kIndexInterval) return alloc(text);
    last_alloc = len;
    const auto n = static_cast<std::uint32_t>(text.size());
    flush(text, n, n);
  }
  // The byte offset of a Unicode position; past the text is a fault.
  std::uint32_t unicode_to_byte(std::uint32_t pos) const;
  // Both ends of a Unicode range; a short range's end is stepped to from
  // its start.
  std::pair<std::uint32_t, std::uint32_t> unicode_range_to_bytes(std::uint32_t start, std::uint32_t end) const;
  // Both ends of a Unicode range and its length in UTF-16 units; a start
  // past the end is a fault.
  struct Span {
    std::uint32_t start_byte = 0;
    std::uint32_t end_byte = 0;
    std::uint32_t utf16 = 0;
  };
  // Inline: mostly the text allocated last, whose ends and lengths are known.
  Span unicode_span(std::uint32_t start, std::uint32_t end) const {
    if (start == last_alloc.unicode && end == len.unicode)
      return {last_alloc.bytes, len.bytes, len.utf16 - last_alloc.utf16};
    return unicode_span_walked(start, end);
  }
  // The text of a Unicode range as a text chunk with id `id`.
  TextChunk text_chunk(std::uint32_t start, std::uint32_t end, IdFull id) const {
    if (bytes.len() == 0) return TextChunk::make({}, id);
    const Span s = unicode_span(start, end);
    return TextChunk{bytes.slice(s.start_byte, s.end_byte), end - start, s.utf16, id};
  }

 private:
  Span unicode_span_walked(std::uint32_t start, std::uint32_t end) const;

  static constexpr std::uint32_t kIndexInterval = 128;

  void flush(std::string_view chunk, std::uint32_t utf16, std::uint32_t chars) {
    len.bytes += static_cast<std::uint32_t>(chunk.size());
    len.utf16 += utf16;
    len.unicode += chars;
    bytes.push_str(chunk);
    if (index.empty()) index.push_back({});
    if (len.bytes - index.back().bytes > kIndexInterval) index.push_back(len);
  }
};

}  // namespace vorn
