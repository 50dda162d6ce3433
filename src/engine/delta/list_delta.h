#pragma once

#include <cstdint>
#include <optional>

#include "engine/common/array_vec.h"
#include "engine/common/value_or_handler.h"
#include "engine/delta/delta_rope.h"

namespace vorn {

// The attribute of a list delta item: whether its values come from a move.
struct ListDeltaMeta {
  bool from_move = false;
  friend bool operator==(const ListDeltaMeta&, const ListDeltaMeta&) = default;
};
inline void debug_fmt(DebugFmt& f, const ListDeltaMeta& m) {
  f.record("ListDeltaMeta").field("from_move", m.from_move).finish();
}

inline constexpr std::size_t kListDeltaChunk = 8;
// Up to 8 values inline, so a run of inserted values needs no allocation.
using ListDeltaValues = ArrayVec<ValueOrHandler, kListDeltaChunk>;

struct ListDeltaTraits {
  using Value = ListDeltaValues;
  using Attr = ListDeltaMeta;

  static std::uint64_t value_len(const Value& v) { return v.size(); }
  static Value split_value(Value& v, std::uint64_t k) {
    Value tail;
    for (std::size_t i = k; i < v.size(); ++i) tail.push_back(std::move(v[i]));
    v.truncate(k);
    return tail;
  }
  static bool values_can_merge(const Value& a, const Value& b) { return a.size() + b.size() <= kListDeltaChunk; }
  static void merge_value_right(Value& v, Value&& next) {
    for (auto& x : next) v.push_back(std::move(x));
  }
  static void merge_value_left(Value& v, Value&& prev) {
    for (auto& x : v) prev.push_back(std::move(x));
    v = std::move(prev);
  }
  static bool try_insert_value(Value& v, std::uint64_t o, Value& other) {
    if (v.size() + other.size() > kListDeltaChunk || o > v.size()) return false;
    for (std::size_t i = 0; i < other.size(); ++i) v.insert(o + i, std::move(other[i]));
    return true;
  }
  static Value fresh_value() { return {}; }
  static bool attr_empty(const Attr& a) { return !a.from_move; }
  static bool attr_eq(const Attr& a, const Attr& b) { return a == b; }
  static void compose_attr(Attr& a, const Attr& later) { a.from_move = a.from_move || later.from_move; }
};

using ListDelta = DeltaRope<ListDeltaTraits>;
using ListDeltaItem = DeltaItem<ListDeltaTraits>;

// The next Replace of at most 8 values taken from `next` (a callable giving
// an optional payload), or none once it is exhausted. The caller turns a
// value naming a container into that container's handler.
template <class Next>
std::optional<ListDeltaItem> chunk_from_iter(Next&& next) {
  ListDeltaValues values;
  while (values.size() < kListDeltaChunk) {
    std::optional<ValueOrHandler> v = next();
    if (!v) break;
    values.push_back(std::move(*v));
  }
  if (values.empty()) return std::nullopt;
  return ListDeltaItem::replace(std::move(values), ListDeltaMeta{false}, 0);
}

}  // namespace vorn
