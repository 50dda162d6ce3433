#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/btree/btree_types.h"
#include "engine/common/id.h"
#include "engine/container/richtext/style_op.h"
#include "engine/utils/text_chunk.h"

namespace vorn {

// One style boundary inside the text: the shared style and which end. Both
// anchors of a mark hold the same StyleOp.
struct StyleAnchor {
  std::shared_ptr<const StyleOp> style;
  AnchorType anchor_type = AnchorType::Start;
  friend bool operator==(const StyleAnchor& a, const StyleAnchor& b) {
    return a.style == b.style && a.anchor_type == b.anchor_type;
  }
};

// One element of a text state in document order: a run of text or a style
// anchor. The same elements are the values of rich-text deltas.
using RichtextElem = std::variant<TextChunk, StyleAnchor>;

// Lengths of an element, or sums over a subtree, in every unit.
struct PosCache {
  std::int32_t unicode_len = 0;
  std::int32_t bytes = 0;
  std::int32_t utf16_len = 0;
  std::int32_t entity_len = 0;

  std::int64_t get(PosType unit) const;
  PosCache& operator+=(const PosCache& o) {
    unicode_len += o.unicode_len;
    bytes += o.bytes;
    utf16_len += o.utf16_len;
    entity_len += o.entity_len;
    return *this;
  }
  friend PosCache operator-(const PosCache& a, const PosCache& b) {
    return {a.unicode_len - b.unicode_len, a.bytes - b.bytes, a.utf16_len - b.utf16_len,
            a.entity_len - b.entity_len};
  }
  friend bool operator==(const PosCache&, const PosCache&) = default;
};
void debug_fmt(DebugFmt& f, const PosCache& c);

inline const TextChunk* as_text(const RichtextElem& e) { return std::get_if<TextChunk>(&e); }
inline const StyleAnchor* as_anchor(const RichtextElem& e) { return std::get_if<StyleAnchor>(&e); }

std::uint64_t elem_len(const RichtextElem& e, PosType unit);
inline std::uint64_t elem_entity_len(const RichtextElem& e) {
  const TextChunk* t = as_text(e);
  return t ? t->unicode_len : 1;
}
inline std::uint64_t elem_entity_len(const TextChunk& t) { return t.unicode_len; }
// Inline: the tree measures an element several times per insert.
inline PosCache elem_cache(const TextChunk& t) {
  auto u = static_cast<std::int32_t>(t.unicode_len);
  return PosCache{u, static_cast<std::int32_t>(t.text.size()), static_cast<std::int32_t>(t.utf16_len), u};
}
inline PosCache elem_cache(const RichtextElem& e) {
  const TextChunk* t = as_text(e);
  return t ? elem_cache(*t) : PosCache{0, 0, 0, 1};
}
// [start, end) in entity units; an anchor only as 0..1.
RichtextElem elem_slice(const RichtextElem& e, std::uint64_t start, std::uint64_t end);
// An offset inside the element (entity units) measured in `unit`.
std::uint64_t elem_offset_to_unit(const RichtextElem& e, std::uint64_t offset, PosType unit);
// An offset in `unit` back to entity units; `exact` is false when it falls
// inside a character or past what the unit allows.
struct ElemOffset {
  bool exact = false;
  std::uint64_t offset = 0;
};
ElemOffset elem_unit_to_offset(const RichtextElem& e, std::uint64_t offset, PosType unit);
void debug_fmt(DebugFmt& f, const StyleAnchor& a);
void debug_fmt(DebugFmt& f, const RichtextElem& e);

// The text state's tree: one element per leaf, entity length as run length.
struct RichtextTreeSpec {
  using Elem = RichtextElem;
  using Cache = PosCache;
  using CacheDiff = PosCache;
  static constexpr bool uses_diff = true;
  // Only text chunks merge, and every length of theirs adds up.
  static constexpr bool merge_adds_cache = true;

  static std::uint64_t rle_len(const Elem& e) { return elem_entity_len(e); }
  static Cache elem_cache(const Elem& e) { return vorn::elem_cache(e); }
  static bool can_merge(const Elem& a, const Elem& b) {
    const TextChunk* x = as_text(a);
    const TextChunk* y = as_text(b);
    return x && y && x->can_merge(*y);
  }
  static void merge(Elem& a, Elem&& b) { std::get<TextChunk>(a).merge(std::get<TextChunk>(b)); }
  static void merge_left(Elem& a, Elem&& b) { std::get<TextChunk>(a).merge_left(std::get<TextChunk>(b)); }
  static Elem split(Elem& e, std::uint64_t offset);
  static bool try_insert(Elem&, std::uint64_t, Elem&) { return false; }
  // A text chunk inserted as it is: merged into a leaf, it never becomes an
  // element of its own.
  static Cache elem_cache(const TextChunk& t) { return vorn::elem_cache(t); }
  static bool can_merge(const Elem& a, const TextChunk& b) {
    const TextChunk* x = as_text(a);
    return x && x->can_merge(b);
  }
  static bool can_merge(const TextChunk& a, const Elem& b) {
    const TextChunk* y = as_text(b);
    return y && a.can_merge(*y);
  }
  static void merge(Elem& a, TextChunk&& b) { std::get<TextChunk>(a).merge(b); }
  static void merge_left(Elem& a, TextChunk&& b) { std::get<TextChunk>(a).merge_left(b); }
  static bool try_insert(Elem&, std::uint64_t, TextChunk&) { return false; }
  static bool is_removable(const Elem& e) {
    const TextChunk* t = as_text(e);
    return t && t->unicode_len == 0;
  }
  static Cache children_cache(std::span<const Child<Cache>> children) {
    Cache c;
    for (const auto& x : children) c += x.cache;
    return c;
  }
  static CacheDiff cache_diff(const Cache& now, const Cache& old) { return now - old; }
  static void apply_diff(Cache& c, const CacheDiff& d) { c += d; }
  static void merge_diff(CacheDiff& a, const CacheDiff& b) { a += b; }
  static std::uint64_t cache_len(const Cache& c) { return static_cast<std::uint64_t>(c.entity_len); }
};

}  // namespace vorn
