/*
 * Lets the delta rope carry string slices, measured in unicode characters, each with a map of
 * style attributes. Attributes compare by content, and composing lays the later map over the
 * earlier one.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/common/value.h"
#include "engine/delta/delta_rope.h"
#include "engine/utils/string_slice.h"

namespace vorn {

// The attribute of a text delta item: its style attributes.
struct TextMeta {
  std::unordered_map<std::string, VornValue> attributes;

  // Keys are unique, so equal sizes plus every entry of a found in b prove the maps equal,
  // whatever their iteration order.
  friend bool operator==(const TextMeta& a, const TextMeta& b) {
    if (a.attributes.size() != b.attributes.size()) return false;
    for (const auto& [k, v] : a.attributes) {
      auto it = b.attributes.find(k);
      if (it == b.attributes.end() || !(it->second == v)) return false;
    }
    return true;
  }
};
inline void debug_fmt(DebugFmt& f, const TextMeta& m) { f.tuple("TextMeta").field(m.attributes).finish(); }

struct TextDeltaTraits {
  using Value = StringSlice;
  using Attr = TextMeta;

  static std::uint64_t value_len(const Value& v) { return v.unicode_len(); }
  static Value split_value(Value& v, std::uint64_t k) { return v.split(static_cast<std::uint32_t>(k)); }
  static bool values_can_merge(const Value& a, const Value& b) { return a.can_merge(b); }
  static void merge_value_right(Value& v, Value&& next) { v.merge_right(next); }
  static void merge_value_left(Value& v, Value&& prev) { v.merge_left(prev); }
  // The offset is compared before it is narrowed to 32 bits, so one past the end is refused rather
  // than wrapped; o equal to the length passes, as an append.
  static bool try_insert_value(Value& v, std::uint64_t o, Value& other) {
    return o <= v.unicode_len() && v.try_insert(static_cast<std::uint32_t>(o), other);
  }
  static Value fresh_value() { return StringSlice::fresh(); }
  static bool attr_empty(const Attr& a) { return a.attributes.empty(); }
  static bool attr_eq(const Attr& a, const Attr& b) { return a == b; }
  // Every entry of the later attribute replaces the value under its key.
  static void compose_attr(Attr& a, const Attr& later) {
    // Keys missing from later survive and none is erased: {x: 1, y: 2} composed with {x: 3} gives
    // {x: 3, y: 2}.
    for (const auto& [k, v] : later.attributes) a.attributes.insert_or_assign(k, v);
  }
};

using TextDelta = DeltaRope<TextDeltaTraits>;
using TextDeltaItem = DeltaItem<TextDeltaTraits>;

}  // namespace vorn
