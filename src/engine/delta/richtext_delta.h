/*
 * Teaches the generic delta rope to measure, cut and join rich-text content, where lengths count
 * unicode characters and items carry no attributes that could keep neighbours apart.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "engine/container/richtext/richtext_elem.h"
#include "engine/delta/delta_rope.h"
#include "engine/utils/text_chunk.h"

namespace vorn {

// The values of a rich-text delta are text-state elements.
using StyleItem = StyleAnchor;
using RichChunk = RichtextElem;

// No attribute: always empty, all equal.
struct NoAttr {
  friend bool operator==(const NoAttr&, const NoAttr&) { return true; }
};
inline void debug_fmt(DebugFmt& f, const NoAttr&) { f.write("()"); }

struct RichtextDeltaTraits {
  using Value = RichChunk;
  using Attr = NoAttr;

  // Anything but text takes one position, so a chunk of 5 characters and a style anchor together
  // span 6.
  static std::uint64_t value_len(const Value& v) {
    if (const auto* t = std::get_if<TextChunk>(&v)) return t->unicode_len;
    return 1;
  }
  static Value split_value(Value& v, std::uint64_t k);
  static bool values_can_merge(const Value& a, const Value& b) {
    const auto* x = std::get_if<TextChunk>(&a);
    const auto* y = std::get_if<TextChunk>(&b);
    return x && y && x->can_merge(*y);
  }
  // Both merges need values_can_merge to have accepted the pair: std::get throws
  // std::bad_variant_access when either side holds an anchor.
  static void merge_value_right(Value& v, Value&& next) { std::get<TextChunk>(v).merge(std::get<TextChunk>(next)); }
  static void merge_value_left(Value& v, Value&& prev) {
    std::get<TextChunk>(v).merge_left(std::get<TextChunk>(prev));
  }
  // Always refused with both values untouched, so content never goes inside an existing value in
  // place.
  static bool try_insert_value(Value&, std::uint64_t, Value&) { return false; }
  static Value fresh_value() { return TextChunk::empty(); }
  static bool attr_empty(const Attr&) { return true; }
  static bool attr_eq(const Attr&, const Attr&) { return true; }
  static void compose_attr(Attr&, const Attr&) {}
};

using RichtextDelta = DeltaRope<RichtextDeltaTraits>;
using RichtextDeltaItem = DeltaItem<RichtextDeltaTraits>;

}  // namespace vorn
