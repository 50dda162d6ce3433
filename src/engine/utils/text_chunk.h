#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/utils/append_only_bytes.h"

namespace vorn {

// A run of text of the text state: a slice of the string arena with its
// cached lengths and the id of its first character. Character k has the
// counter and lamport of `id` plus k.
struct TextChunk {
  BytesSlice text;
  std::uint32_t unicode_len = 0;
  std::uint32_t utf16_len = 0;
  IdFull id;

  // Lengths computed from the bytes, which must be valid UTF-8.
  static TextChunk make(BytesSlice text, IdFull id);
  struct Utf8Error {};
  // Typed text is mostly ASCII: valid, its lengths its size, known in one
  // inline pass; other text is checked and counted out of line.
  static std::expected<TextChunk, Utf8Error> try_from_bytes(BytesSlice text, IdFull id) {
    if (kestrane::base::is_ascii(text.as_chars())) {
      const auto n = static_cast<std::uint32_t>(text.size());
      return TextChunk{std::move(text), n, n, id};
    }
    return try_from_utf8(std::move(text), id);
  }
  static std::expected<TextChunk, Utf8Error> try_from_utf8(BytesSlice text, IdFull id);
  // Over a new empty buffer, lengths 0, id {peer u64::MAX, 0, 0}.
  static TextChunk empty();

  std::string_view as_str() const { return text.as_chars(); }
  // This keeps characters [0, p) (p below unicode_len); the result holds the
  // rest, over the same storage.
  TextChunk split(std::uint32_t p);
  // The same keeping only [0, p): the rest is dropped, never built.
  void truncate(std::uint32_t p);
  // Characters [start, end) over the same storage, id advanced by start.
  TextChunk slice(std::uint32_t start, std::uint32_t end) const;
  // The same buffer, contiguous, the same peer and consecutive counters and
  // lamports. Inline, with merge: typing and imports join chunks per insert.
  bool can_merge(const TextChunk& next) const {
    return text.can_merge(next.text) && id.peer == next.id.peer &&
           static_cast<std::int64_t>(id.counter) + unicode_len == next.id.counter &&
           static_cast<std::uint64_t>(id.lamport) + unicode_len == next.id.lamport;
  }
  void merge(const TextChunk& next) {
    if (!text.can_merge(next.text)) merge_failed();
    text.merge_adjacent(next.text);
    unicode_len += next.unicode_len;
    utf16_len += next.utf16_len;
  }
  void merge_left(const TextChunk& prev);

  friend bool operator==(const TextChunk&, const TextChunk&) = default;

 private:
  [[noreturn]] static void merge_failed();
};

// The unit in which a position inside the text state is given.
enum class PosType : std::uint8_t { Bytes = 0, Unicode = 1, Utf16 = 2, Event = 3, Entity = 4 };

// The Unicode offset inside one text-state element for an offset given in
// `type`, or none when that offset cannot be expressed there.
std::optional<std::uint64_t> element_unicode_offset(PosType type, const TextChunk& chunk, std::uint64_t offset);
// The same for a style marker, which holds no text.
std::optional<std::uint64_t> style_marker_unicode_offset(PosType type, std::uint64_t offset);

// TextChunk { text: "..", unicode_len: .., utf16_len: .., id: IdFull {..} }
void debug_fmt(DebugFmt& f, const TextChunk& c);

}  // namespace vorn
