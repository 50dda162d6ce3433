#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/container/richtext/style_op.h"
#include "engine/utils/append_only_bytes.h"

namespace vorn {

// A range of the value arena. The start 0x7FFFFFFF marks a range that does
// not point into the arena; only its length means anything.
struct SliceRange {
  static constexpr std::uint32_t kUnknownStart = 0x7FFFFFFF;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  static SliceRange unknown(std::uint32_t len) { return {kUnknownStart, kUnknownStart + len}; }
  bool is_unknown() const { return start == kUnknownStart; }
  std::uint32_t len() const { return end < start ? 0 : end - start; }
  friend bool operator==(const SliceRange&, const SliceRange&) = default;
};

// A run of deletions: forward (positive length, each at the same position)
// or backward (negative, each one before the previous).
struct DeleteSpan {
  std::int64_t pos = 0;
  std::int64_t signed_len = 0;

  bool is_forward() const { return signed_len > 0; }
  std::int64_t len() const { return signed_len < 0 ? -signed_len : signed_len; }
  std::int64_t next_pos() const { return is_forward() ? pos : pos + signed_len; }
  std::int64_t prev_pos() const { return is_forward() ? pos : pos + 1; }
  bool bidirectional() const { return len() == 1; }
  // The position of the lowest position it deletes.
  std::int64_t start() const { return is_forward() ? pos : pos + signed_len + 1; }
  friend bool operator==(const DeleteSpan&, const DeleteSpan&) = default;
};

// Deletes elements with consecutive ids of one peer; id_start is the lowest.
struct DeleteSpanWithId {
  ID id_start;
  DeleteSpan span;
  friend bool operator==(const DeleteSpanWithId&, const DeleteSpanWithId&) = default;
};

struct ListInsert {
  SliceRange slice;
  std::size_t pos = 0;
  friend bool operator==(const ListInsert&, const ListInsert&) = default;
};
struct ListInsertText {
  BytesSlice slice;
  std::uint32_t unicode_start = 0;
  std::uint32_t unicode_len = 0;
  std::uint32_t pos = 0;
  friend bool operator==(const ListInsertText&, const ListInsertText&) = default;
};
struct ListMove {
  std::uint32_t from = 0;
  IdLp elem_id;
  std::uint32_t to = 0;
  friend bool operator==(const ListMove&, const ListMove&) = default;
};
struct ListSet {
  IdLp elem_id;
  VornValue value;
  friend bool operator==(const ListSet&, const ListSet&) = default;
};
struct ListStyleStart {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  InternalString key;
  VornValue value;
  TextStyleInfo info;
  friend bool operator==(const ListStyleStart&, const ListStyleStart&) = default;
};
struct ListStyleEnd {
  friend bool operator==(const ListStyleEnd&, const ListStyleEnd&) = default;
};

// The content of list, movable-list and text ops.
class ListOp {
 public:
  using Variant = std::variant<ListInsert, ListInsertText, DeleteSpanWithId, ListMove, ListSet, ListStyleStart,
                               ListStyleEnd>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ListOp(V v) : v_(std::move(v)) {}  // NOLINT: each variant converts

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get() const { return std::get_if<V>(&v_); }
  template <class V>
  V* get_mut() { return std::get_if<V>(&v_); }

  // Inline: every op's and change's length asks it.
  std::size_t atom_len() const {
    switch (v_.index()) {
      case 0: return std::get_if<0>(&v_)->slice.len();
      case 1: return std::get_if<1>(&v_)->unicode_len;
      case 2: return static_cast<std::size_t>(std::get_if<2>(&v_)->span.len());
      default: return 1;
    }
  }
  // Typing, repeated deletes and repeated backspaces each become one op.
  // Inline, as merge: every appended op asks it.
  bool can_merge(const ListOp& next) const;
  // Appends a `next` that can_merge accepted; one used up hands over its
  // text's owner instead of sharing it.
  void merge(const ListOp& next) { merge_from(next); }
  void merge(ListOp&& next) { merge_from(std::move(next)); }
  ListOp slice(std::size_t from, std::size_t to) const;

  friend bool operator==(const ListOp&, const ListOp&) = default;

 private:
  template <class L>
  void merge_from(L&& next);

  Variant v_;
};

bool can_merge_delete(const DeleteSpanWithId& a, const DeleteSpanWithId& b);
// `b` continues `a`'s text, its position and its bytes. Inline: an
// imported text insert that grows its block's last one asks it directly.
inline bool can_merge_text(const ListInsertText& a, const ListInsertText& b) {
  return static_cast<std::uint64_t>(a.pos) + a.unicode_len == b.pos && a.slice.can_merge(b.slice) &&
         static_cast<std::uint64_t>(a.unicode_start) + a.unicode_len == b.unicode_start;
}
// Appends `b`, which can_merge_delete accepted, to `a`.
void merge_delete(DeleteSpanWithId& a, const DeleteSpanWithId& b);
DeleteSpanWithId slice_delete(const DeleteSpanWithId& d, std::size_t from, std::size_t to);
[[noreturn]] void merge_atomic_list_ops();

inline bool ListOp::can_merge(const ListOp& next) const {
  if (v_.index() != next.v_.index()) return false;
  switch (v_.index()) {
    case 0: {
      const auto& a = *std::get_if<0>(&v_);
      const auto& b = *std::get_if<0>(&next.v_);
      if (a.pos + a.slice.len() != b.pos) return false;
      return a.slice.end == b.slice.start || (a.slice.is_unknown() && b.slice.is_unknown());
    }
    case 1: return can_merge_text(*std::get_if<1>(&v_), *std::get_if<1>(&next.v_));
    case 2: return can_merge_delete(*std::get_if<2>(&v_), *std::get_if<2>(&next.v_));
    default: return false;
  }
}

template <class L>
inline void ListOp::merge_from(L&& next) {
  switch (v_.index()) {
    case 0: {
      auto& a = *std::get_if<0>(&v_);
      const auto& b = *std::get_if<0>(&next.v_);
      if (a.slice.is_unknown()) {
        a.slice.end += b.slice.len();
      } else {
        a.slice.end = b.slice.end;
      }
      return;
    }
    case 1: {
      auto& a = *std::get_if<1>(&v_);
      auto& b = *std::get_if<1>(&next.v_);
      a.unicode_len += b.unicode_len;
      if constexpr (std::is_rvalue_reference_v<L&&>) {
        a.slice.merge_adjacent(std::move(b.slice));
      } else {
        a.slice.merge_adjacent(b.slice);
      }
      return;
    }
    case 2: merge_delete(*std::get_if<2>(&v_), *std::get_if<2>(&next.v_)); return;
    default: merge_atomic_list_ops();
  }
}

}  // namespace vorn
