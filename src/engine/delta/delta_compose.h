/*
 * Rewrites a delta A into the effect of A followed by B by walking B's items while an index tracks
 * the position in the output built so far. Retains of B only lay attributes over A's items;
 * replaces go through compose_replace, which hands a deletion lying within one leaf to
 * rewrite_in_leaf and otherwise turns the covered leaves into deletions before inserting the
 * value. Lengths are read afresh from the tree, because these edits change them.
 */
#pragma once

// Composing one delta after another, in place. Included by delta_rope.h.

#include <algorithm>

namespace vorn {

// B's items consume A's output from left to right; once A's end is reached
// every remaining item of B is appended unchanged, since positions past A's
// end are source positions that A keeps implicitly.
template <DeltaTraits T>
void DeltaRope<T>::compose(const DeltaRope& b) {
  if (is_empty()) {
    tree_ = b.tree_;
    return;
  }
  std::uint64_t index = 0;
  // Appending grows len() but leaves index where it was, so index can drop below len() again.
  // Without this flag, a B item after an appended insert would be composed onto that insert
  // instead of following it.
  bool appending = false;
  for (const Item& item : b.iter()) {
    if (index >= len()) {
      push_retain(index - len());
      push(item);
      appending = true;
      continue;
    }
    if (appending) {
      push(item);
      continue;
    }
    if (const auto* r = item.as_replace()) {
      compose_replace(r->value, r->attr, r->delete_, index);
      appending = false;
      continue;
    }
    std::uint64_t n = item.as_retain()->len;
    // A retain may run past A's end: with len() 5, index 3 and n 4, two plain positions are added
    // so the attribute range 3 to 7 exists.
    if (index + n > len()) push_retain(index + n - len());
    if (!T::attr_empty(item.attr()) && n > 0 && !is_empty()) apply_attr(index, index + n, item.attr());
    index += n;
    appending = false;
  }
}

template <DeltaTraits T>
void DeltaRope<T>::apply_attr(std::uint64_t from, std::uint64_t to, const Attr& attr) {
  auto q1 = query(from);
  auto q2 = query(to);
  if (!q1 || !q2) fault(kUnwrapNone);
  tree_.update_cursor_range(q1->cursor, q2->cursor, [&](Item& it) -> std::optional<DeltaRopeDiff> {
    T::compose_attr(it.attr(), attr);
    // Attributes count towards neither cached length, so there is no cache difference to report.
    return std::nullopt;
  });
}

template <DeltaTraits T>
void DeltaRope<T>::compose_replace(const Value& v, const Attr& a, std::uint64_t del, std::uint64_t& index) {
  std::uint64_t m = T::value_len(v);
  if (index > len()) push_retain(index - len());
  std::uint64_t remaining = del;
  if (del > 0 && index < len()) {
    std::uint64_t len_before = len();
    std::uint64_t end = std::min(len_before, index + del);
    auto q1 = query(index);
    auto q2 = query(end);
    if (!q1 || !q2) fault(kUnwrapNone);
    if (q1->cursor.leaf == q2->cursor.leaf) {
      rewrite_in_leaf(q1->cursor.leaf, q1->cursor.offset, q2->cursor.offset, v, a, del);
      index += m;
      return;
    }
    // The range becomes pure deletions of what A inserted or kept there;
    // the cache changes are gathered and applied in one pass.
    std::uint64_t left = del;
    tree_.update_cursor_range(q1->cursor, q2->cursor, [&](Item& it) -> std::optional<DeltaRopeDiff> {
      // Items met once the count is used up stay as they are.
      if (left == 0) return std::nullopt;
      DeltaRopeCache before = RopeSpec::elem_cache(it);
      if (const auto* r = it.as_retain()) {
        if (r->len > left) fault("assertion failed: retain.len <= remaining");
        left -= r->len;
        it = Item::deletion(r->len);
      } else {
        const auto* p = it.as_replace();
        std::uint64_t w = T::value_len(p->value);
        if (w > left) fault("assertion failed: value.len <= remaining");
        left -= w;
        // An inserted value that is deleted again vanishes, but the source deletes its item
        // carried must survive.
        it = Item::deletion(p->delete_);
      }
      return RopeSpec::cache_diff(RopeSpec::elem_cache(it), before);
    });
    // Only deletes past A's old end are left over: index 4, del 5 and length 6 leave 3, which fall
    // on source positions A kept implicitly.
    remaining = index + del > len_before ? index + del - len_before : 0;
  }
  if (remaining > 0 || m > 0) insert(index, m > 0 ? Item::replace(v, a, remaining) : Item::deletion(remaining));
  // Deleted positions are absent from the output, so index moves by the inserted length alone.
  index += m;
}

// A deletion inside one item: the item is rewritten in place, with the
// inserted value at the deletion's place.
template <DeltaTraits T>
void DeltaRope<T>::rewrite_in_leaf(LeafIndex leaf, std::uint64_t s, std::uint64_t e, const Value& v, const Attr& a,
                                   std::uint64_t del) {
  const Item& old = *tree_.get_elem(leaf);
  std::vector<Item> pieces;
  pieces.reserve(3);
  if (const auto* r = old.as_retain()) {
    if (s > 0) pieces.push_back(Item::retain(s, r->attr));
    pieces.push_back(Item::replace(v, a, del));
    if (e < r->len) pieces.push_back(Item::retain(r->len - e, r->attr));
  } else {
    const auto* p = old.as_replace();
    std::uint64_t w_len = T::value_len(p->value);
    std::uint64_t covered = e - s;
    // When del reaches past A's end, e was clamped, and the excess joins the deletes already held
    // here.
    std::uint64_t grown = p->delete_ + (del > covered ? del - covered : 0);
    Value head = p->value;
    std::optional<Value> tail;
    // Cutting at e before s keeps both offsets valid: "abcdef" with s 2 and e 4 gives tail "ef",
    // then head "ab", and "cd" is dropped.
    if (e < w_len) tail = T::split_value(head, e);
    if (s > 0) {
      T::split_value(head, s);
      pieces.push_back(Item::replace(std::move(head), p->attr, 0));
    }
    pieces.push_back(Item::replace(v, a, 0));
    if (tail) {
      pieces.push_back(Item::replace(std::move(*tail), p->attr, grown));
    } else if (grown > 0) {
      pieces.push_back(Item::deletion(grown));
    }
  }
  std::erase_if(pieces, [](const Item& x) { return x.is_empty(); });
  // After a merge i stays put, so the grown piece is tested against its new neighbour too.
  for (std::size_t i = 0; i + 1 < pieces.size();) {
    if (Item::can_merge(pieces[i], pieces[i + 1])) {
      pieces[i].merge_right(std::move(pieces[i + 1]));
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
  tree_.update_leaf(leaf, [&](Item& x) {
    LeafUpdate<Item> u{true, std::nullopt, std::nullopt};
    x = pieces.empty() ? Item::deletion(0) : std::move(pieces[0]);
    if (pieces.size() > 1) u.first = std::move(pieces[1]);
    if (pieces.size() > 2) u.second = std::move(pieces[2]);
    return u;
  });
}

}  // namespace vorn
