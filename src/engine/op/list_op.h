#pragma once

#include <cstddef>
#include <cstdint>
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
  bool can_merge(const ListOp& next) const;
  // Appends a `next` that can_merge accepted.
  void merge(const ListOp& next);
  ListOp slice(std::size_t from, std::size_t to) const;

  friend bool operator==(const ListOp&, const ListOp&) = default;

 private:
  Variant v_;
};

bool can_merge_delete(const DeleteSpanWithId& a, const DeleteSpanWithId& b);
DeleteSpanWithId slice_delete(const DeleteSpanWithId& d, std::size_t from, std::size_t to);

}  // namespace vorn
