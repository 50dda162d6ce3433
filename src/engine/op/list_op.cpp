/*
 * Decides whether two neighbouring list operations can become one, joins deletions, and cuts an
 * operation down to a sub-range. ListOp::can_merge asks can_merge_delete; merge then reaches
 * merge_delete, which relies on that answer and checks nothing itself. ListOp::slice shifts
 * content and position together and leaves deletions to slice_delete.
 */
#include "engine/op/list_op.h"

#include <algorithm>
#include <limits>

#include "engine/common/fault.h"
#include "engine/utils/text_position.h"

namespace vorn {

namespace {

// Adds in 64 bits and clamps to the largest Counter, where a sum in Counter itself could overflow.
Counter list_sat_add(Counter a, std::int64_t b) {
  std::int64_t s = static_cast<std::int64_t>(a) + b;
  if (s > std::numeric_limits<Counter>::max()) return std::numeric_limits<Counter>::max();
  return static_cast<Counter>(s);
}

}  // namespace

bool can_merge_delete(const DeleteSpanWithId& a, const DeleteSpanWithId& b) {
  if (a.id_start.peer != b.id_start.peer) return false;
  const DeleteSpan& s = a.span;
  const DeleteSpan& o = b.span;
  Counter k = a.id_start.counter, k2 = b.id_start.counter;
  bool s_one = s.bidirectional(), o_one = o.bidirectional();
  if (!s_one && !o_one) {
    // Forward: ids rise while the position stays. Position 3 with ids 10 and 11 continues at
    // position 3 with id 12.
    if (!s.is_forward()) return s.next_pos() == o.pos && !o.is_forward() && list_sat_add(k2, o.len()) == k;
    return s.pos == o.pos && o.is_forward() && list_sat_add(k, s.len()) == k2;
  }
  if (!s_one && o_one) {
    if (!s.is_forward()) return s.next_pos() == o.pos && k == list_sat_add(k2, 1);
    return s.pos == o.pos && list_sat_add(k, s.len()) == k2;
  }
  if (s_one && o_one)
    return (s.pos == o.pos && list_sat_add(k, 1) == k2) || (s.pos == o.pos + 1 && k == list_sat_add(k2, 1));
  // single, then several
  if (o.is_forward()) return s.pos == o.pos && list_sat_add(k, 1) == k2;
  return s.pos == o.pos + 1 && list_sat_add(k2, o.len()) == k;
}

void merge_delete(DeleteSpanWithId& a, const DeleteSpanWithId& b) {
  // In a backward run the later deletion has the lower id, so the start may come from either side.
  // The position stays a's, since a deletes first.
  a.id_start.counter = std::min(a.id_start.counter, b.id_start.counter);
  DeleteSpan& s = a.span;
  const DeleteSpan& o = b.span;
  if (!s.bidirectional() && !o.bidirectional()) {
    s.signed_len += o.signed_len;
  } else if (!s.bidirectional()) {
    s.signed_len += s.is_forward() ? 1 : -1;
  } else if (!o.bidirectional()) {
    // A single deletion fits both directions, so b's sign decides: 1 joined with -2 gives -3.
    s.signed_len = o.is_forward() ? o.len() + 1 : o.signed_len - 1;
  } else {
    s.signed_len = s.pos == o.pos ? 2 : -2;
  }
}

void merge_atomic_list_ops() { fault("merging list ops that cannot merge"); }

DeleteSpanWithId slice_delete(const DeleteSpanWithId& d, std::size_t from, std::size_t to) {
  DeleteSpanWithId out = d;
  std::int64_t f = static_cast<std::int64_t>(from), t = static_cast<std::int64_t>(to);
  if (d.span.signed_len > 0) {
    out.id_start.counter = list_sat_add(d.id_start.counter, f);
    out.span.signed_len = t - f;
  } else {
    // Backward runs delete the highest id first. Position 5, length -4, id_start 10, cut to 1..3:
    // ids 12 and 11 remain, so id_start is 10 + 4 - 3 = 11 and the position is 4.
    out.id_start.counter = list_sat_add(d.id_start.counter, d.span.len() - t);
    out.span.pos = d.span.pos - f;
    out.span.signed_len = -(t - f);
  }
  return out;
}

ListOp ListOp::slice(std::size_t from, std::size_t to) const {
  switch (v_.index()) {
    case 0: {
      ListInsert out = std::get<0>(v_);
      if (out.slice.is_unknown()) {
        // The start must keep its marker value, so only the length changes.
        out.slice.end = SliceRange::kUnknownStart + static_cast<std::uint32_t>(to - from);
      } else {
        std::uint32_t s = out.slice.start;
        out.slice = {s + static_cast<std::uint32_t>(from), s + static_cast<std::uint32_t>(to)};
      }
      out.pos += from;
      return out;
    }
    case 1: {
      const auto& a = std::get<1>(v_);
      if (to > a.unicode_len || from > to) fault("text slice out of range");
      std::size_t bf = from, bt = to;
      // Equal byte and character counts mean one byte per character, so the offsets need no
      // conversion.
      if (a.slice.size() != a.unicode_len) {
        bf = unicode_to_utf8_index(a.slice.as_chars(), from);
        bt = unicode_to_utf8_index(a.slice.as_chars(), to);
      }
      ListInsertText out{a.slice.slice(bf, bt), a.unicode_start + static_cast<std::uint32_t>(from),
                         static_cast<std::uint32_t>(to - from), a.pos + static_cast<std::uint32_t>(from)};
      return out;
    }
    case 2: return slice_delete(std::get<2>(v_), from, to);
    default:
      if (from != 0 || to != 1) fault("cutting an atomic list op");
      return *this;
  }
}

}  // namespace vorn
