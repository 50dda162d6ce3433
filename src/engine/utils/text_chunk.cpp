/*
 * Measures, cuts and joins runs of arena text while keeping the bytes, both cached lengths and the
 * id of the first character in step. Cuts measure the prefix before the cut, give one piece those
 * lengths and the other the remainder, and advance the id by the characters skipped. The two
 * offset functions near the end turn a position in a given unit into a character offset inside one
 * element, or none.
 */
#include "engine/utils/text_chunk.h"

#include "base/utf8.h"
#include "engine/common/fault.h"
#include "engine/utils/text_position.h"

namespace vorn {

TextChunk TextChunk::make(BytesSlice text, IdFull id) {
  // Both lengths in one pass: a lead byte starts a character, one of four
  // bytes takes two UTF-16 units.
  std::uint32_t u = 0, w = 0;
  for (char c : text.as_chars()) {
    const auto b = static_cast<unsigned char>(c);
    // Continuation bytes add nothing, so "a😀" (5 bytes) gives u = 2 and w = 1 + 2 = 3.
    if ((b & 0xC0) != 0x80) {
      ++u;
      w += b >= 0xF0 ? 2 : 1;
    }
  }
  return TextChunk{std::move(text), u, w, id};
}

std::expected<TextChunk, TextChunk::Utf8Error> TextChunk::try_from_utf8(BytesSlice text, IdFull id) {
  if (!kestrane::base::is_valid_utf8(text.as_chars())) return std::unexpected(Utf8Error{});
  return make(std::move(text), id);
}

TextChunk TextChunk::empty() {
  AppendOnlyBytes buf;
  buf.reserve(0);
  return TextChunk{buf.slice(0, 0), 0, 0, IdFull{kPeerIdMax, 0, 0}};
}

namespace {

// Where character p (below the chunk's length) begins.
TextPrefix prefix_at(const TextChunk& c, std::uint32_t p) {
  // The end position is refused too, so a split always leaves a tail of at least one character and
  // an empty chunk cannot be cut at all. Position 0 is allowed and leaves an empty front.
  if (p >= c.unicode_len) fault("assertion failed: pos < self.unicode_len");
  // As many bytes as characters: ASCII, no walk needed.
  return c.text.size() == c.unicode_len ? TextPrefix{p, p} : text_prefix(c.as_str(), p);
}

// Keeps characters [0, p), which end at `pre`.
void keep_front(TextChunk& c, std::uint32_t p, TextPrefix pre) {
  c.text.truncate(pre.bytes);
  c.unicode_len = p;
  c.utf16_len = static_cast<std::uint32_t>(pre.utf16);
}

}  // namespace

TextChunk TextChunk::split(std::uint32_t p) {
  const TextPrefix pre = prefix_at(*this, p);
  // The tail is built before keep_front overwrites the lengths it subtracts from. For "a😀b" (6
  // bytes, 3 characters, 4 units) with counter 10, split(2) measures 5 bytes and 3 units, so the
  // tail is 1 byte, 1 character, 1 unit, with counter 12.
  TextChunk tail{text.slice(pre.bytes, text.size()), unicode_len - p,
                 utf16_len - static_cast<std::uint32_t>(pre.utf16),
                 IdFull{id.peer, id.lamport + p, id.counter + static_cast<Counter>(p)}};
  keep_front(*this, p, pre);
  return tail;
}

void TextChunk::truncate(std::uint32_t p) { keep_front(*this, p, prefix_at(*this, p)); }

TextChunk TextChunk::slice(std::uint32_t start, std::uint32_t end) const {
  if (start >= end) fault("assertion failed: range.start < range.end");
  if (end > unicode_len) fault("assertion failed: end <= max_len");
  if (start == 0 && end == unicode_len) return *this;
  IdFull nid{id.peer, id.lamport + start, id.counter + static_cast<Counter>(start)};
  // In ASCII text characters, bytes and UTF-16 units coincide, so the range serves for all three.
  if (text.size() == unicode_len) return TextChunk{text.slice(start, end), end - start, end - start, nid};
  std::string_view s = as_str();
  TextPrefix a = text_prefix(s, start);
  // Measured from the start of the range, so b covers the range alone. In "é😀x", slice(1, 3) gives
  // a = 2 bytes and b = 5 bytes with 3 units, hence bytes [2, 7).
  TextPrefix b = text_prefix(s.substr(a.bytes), end - start);
  return TextChunk{text.slice(a.bytes, a.bytes + b.bytes), end - start, static_cast<std::uint32_t>(b.utf16), nid};
}

void TextChunk::merge_failed() { fault("called `Result::unwrap()` on an `Err` value: MergeFailed"); }

// Nothing here compares the ids; can_merge is what checks that peer, counter and lamport follow
// on. The result takes prev's id because its first character is now prev's.
void TextChunk::merge_left(const TextChunk& prev) {
  BytesSlice joined = prev.text;
  if (!joined.merge(text)) fault("called `Result::unwrap()` on an `Err` value: MergeFailed");
  text = std::move(joined);
  unicode_len += prev.unicode_len;
  utf16_len += prev.utf16_len;
  id = prev.id;
}

std::optional<std::uint64_t> element_unicode_offset(PosType type, const TextChunk& chunk, std::uint64_t o) {
  TextRun run{chunk.as_str(), chunk.unicode_len, chunk.utf16_len};
  switch (type) {
    case PosType::Bytes: {
      auto r = utf8_to_unicode_index(run, o);
      if (!r) return std::nullopt;
      return *r;
    }
    // Passed through without a bound check, so the caller keeps it within the chunk.
    case PosType::Unicode: return o;
    case PosType::Utf16: {
      auto r = utf16_to_unicode_index(run, o);
      if (!r) return std::nullopt;
      return *r;
    }
    // An entity offset must name a character, while an event offset may also stand at the end: in
    // a chunk of 5, offset 5 is none for Entity and 5 for Event.
    case PosType::Entity:
      if (o < chunk.unicode_len) return o;
      return std::nullopt;
    case PosType::Event:
      if (o <= chunk.unicode_len) return o;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> style_marker_unicode_offset(PosType type, std::uint64_t o) {
  switch (type) {
    case PosType::Unicode: return o;
    case PosType::Event:
      if (o <= 1) return o;
      return std::nullopt;
    // Bytes, Utf16 and Entity offsets have no extent in a marker, so only its start can be
    // expressed.
    default:
      if (o == 0) return o;
      return std::nullopt;
  }
}

void debug_fmt(DebugFmt& f, const TextChunk& c) {
  f.record("TextChunk")
      .field("text", c.as_str())
      .field("unicode_len", c.unicode_len)
      .field("utf16_len", c.utf16_len)
      .field("id", c.id)
      .finish();
}

}  // namespace vorn
