#pragma once

// Changing elements in place: one leaf, a batch inserted at one place, and
// every element of a range. Included by btree.h.

namespace vorn {

// Lets f change one leaf's element and hand back up to two elements that go
// right after it. An element left carrying nothing (is_removable) leaves the
// tree.
template <BTreeSpec S>
template <class F>
NewLeaves BTree<S>::update_leaf(LeafIndex l, F&& f) {
  // With differences the levels above take each change as it is, without
  // recounting the parent's entries.
  Cache before{};
  if constexpr (S::uses_diff) before = S::elem_cache(leaf(l.index).elem);
  LeafUpdate<Elem> u = f(leaf_mut(l.index).elem);
  if constexpr (S::uses_diff) {
    if (u.changed && u.first) {
      if (std::optional<NewLeaves> out = place_cut_in_room(l, u, before)) return *out;
    }
  }
  if (u.changed) propagate_leaf_cache(ArenaIndex::Leaf(l.index), true, elem_change(leaf(l.index).elem, before));
  NewLeaves out;
  if (S::is_removable(leaf(l.index).elem)) {
    // Its new elements, if any, are dropped with it: f reported nothing to keep.
    unlink_leaf(l);
    return out;
  }
  if (!u.first) return out;
  if (!u.second) {
    // One new element may join the front of the next entry of the same parent.
    const Node& pn = node(leaf(l.index).parent);
    std::size_t pos = leaf_position(pn, l.index);
    if (pos + 1 < pn.children.size()) {
      Index q = pn.children[pos + 1].index.index;
      Elem& next = leaf_mut(q).elem;
      if (S::can_merge(*u.first, next)) {
        Cache next_before{};
        if constexpr (S::uses_diff) next_before = S::elem_cache(next);
        S::merge_left(next, std::move(*u.first));
        propagate_leaf_cache(ArenaIndex::Leaf(q), true, elem_change(next, next_before));
        out.push_back(LeafIndex{q});
        return out;
      }
    }
  }
  std::size_t count = u.second ? 2 : 1;
  Index p = leaf(l.index).parent;
  if (node(p).children.size() + count >= kMaxChildren) {
    split_node(p);
    p = leaf(l.index).parent;
  }
  ArrayVec<ChildT, 2> entries;
  std::optional<Diff> added;
  for (std::optional<Elem>* e : {&u.first, &u.second}) {
    if (!*e) continue;
    if constexpr (S::uses_diff) {
      const Diff d = *new_elem_diff(**e);
      if (added) {
        S::merge_diff(*added, d);
      } else {
        added = d;
      }
    }
    Cache c = S::elem_cache(**e);
    Index m = leaves_.emplace(std::move(**e), p);
    out.push_back(LeafIndex{m});
    entries.push_back(ChildT{ArenaIndex::Leaf(m), std::move(c)});
  }
  Node& pn = node_mut(p);
  std::size_t pos = leaf_position(pn, l.index);
  for (std::size_t i = 0; i < entries.size(); ++i) pn.children.insert(pos + 1 + i, std::move(entries[i]));
  if (pn.is_full()) fault("assertion failed: !parent.is_full()");
  if constexpr (S::uses_diff) {
    apply_diff_above(pn, *added);
  } else {
    propagate_leaf_cache(ArenaIndex::Internal(p), true, std::nullopt);
  }
  return out;
}

// A cut that keeps the leaf and puts its new elements beside it in a parent
// with room: the levels above take the leaf's change and the new elements in
// one climb. None, changing nothing, for any other case.
template <BTreeSpec S>
std::optional<NewLeaves> BTree<S>::place_cut_in_room(LeafIndex l, LeafUpdate<Elem>& u, const Cache& before) {
  if (S::is_removable(leaf(l.index).elem)) return std::nullopt;
  const Index p = leaf(l.index).parent;
  Node& pn = nodes_.live(p);
  const std::size_t pos = leaf_position(pn, l.index);
  const std::size_t count = u.second ? 2 : 1;
  if (pn.children.size() + count >= kMaxChildren) return std::nullopt;
  if (!u.second && pos + 1 < pn.children.size() &&
      S::can_merge(*u.first, leaves_.live(pn.children[pos + 1].index.index).elem))
    return std::nullopt;
  const Elem& kept = leaf(l.index).elem;
  Diff total = *elem_change(kept, before);
  pn.children[pos].cache = S::elem_cache(kept);
  NewLeaves out;
  for (std::optional<Elem>* e : {&u.first, &u.second}) {
    if (!*e) continue;
    S::merge_diff(total, *new_elem_diff(**e));
    Cache c = S::elem_cache(**e);
    Index m = leaves_.emplace(std::move(**e), p);
    out.push_back(LeafIndex{m});
    pn.children.insert(pos + out.size(), ChildT{ArenaIndex::Leaf(m), std::move(c)});
  }
  if (pn.is_full()) fault("assertion failed: !parent.is_full()");
  apply_diff_above(pn, total);
  return out;
}

// Of neighbours that merge, the first absorbs the second; an element that
// absorbed its right neighbour is not compared again with the one after.
template <BTreeSpec S>
void BTree<S>::merge_adjacent_elements(std::vector<Elem>& elems) {
  std::size_t n = elems.size();
  if (n < 2) return;
  std::vector<bool> absorbed(n, false);
  for (std::size_t i = 0; i + 1 < n;) {
    if (S::can_merge(elems[i], elems[i + 1])) {
      S::merge(elems[i], std::move(elems[i + 1]));
      absorbed[i + 1] = true;
      i += 2;
    } else {
      i += 1;
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (absorbed[i]) continue;
    if (kept != i) elems[kept] = std::move(elems[i]);
    ++kept;
  }
  elems.erase(elems.begin() + static_cast<std::ptrdiff_t>(kept), elems.end());
}

// Inserts the elements in order at the cursor; into an empty tree (no
// cursor) in one bulk build.
template <BTreeSpec S>
void BTree<S>::insert_many_at_cursor(std::optional<Cursor> cursor, std::vector<Elem> elems) {
  if (elems.empty()) return;
  merge_adjacent_elements(elems);
  if (elems.size() == 1) {
    if (cursor) {
      insert_at_cursor(*cursor, std::move(elems[0]));
    } else {
      push(std::move(elems[0]));
    }
    return;
  }
  if (!cursor) {
    if (!is_empty()) fault("Cursor must be provided when tree is not empty");
    replace_root_with(build_subtree(std::move(elems)).index);
    return;
  }
  LeafSplit split = split_leaf(*cursor);
  // The leaf that ends at the insertion point takes the leading elements it
  // can merge: the previous entry for a cursor at an element's start, the
  // cursor's own leaf (its left part after a cut) otherwise.
  std::optional<LeafIndex> before = cursor->offset == 0 ? split.prev_sibling : std::optional(cursor->leaf);
  std::size_t taken = 0;
  if (before) {
    Elem& v = leaf_mut(before->index).elem;
    while (taken < elems.size() && S::can_merge(v, elems[taken])) {
      S::merge(v, std::move(elems[taken]));
      ++taken;
    }
    propagate_leaf_cache(ArenaIndex::Leaf(before->index), true, std::nullopt);
  }
  Cursor at = *cursor;
  if (split.next) {
    at = *split.next;
  } else if (before) {
    at = Cursor{*before, static_cast<std::uint64_t>(S::rle_len(leaf(before->index).elem))};
  }
  for (std::size_t i = elems.size(); i-- > taken;) at = insert_at_cursor(at, std::move(elems[i])).first;
}

// Applies f to every element from start to end: both ends are cut to element
// boundaries, the caches refreshed in one batch, and elements f left
// removable are removed afterwards.
template <BTreeSpec S>
template <class F>
NewLeaves BTree<S>::update_cursor_range(Cursor start, Cursor end, F&& f) {
  LeafSplit end_cut = split_leaf(end);
  std::optional<LeafIndex> stop;
  if (end_cut.next) stop = end_cut.next->leaf;
  LeafSplit start_cut = split_leaf(start);
  NewLeaves cut;
  if (end_cut.new_leaf) cut.push_back(*end_cut.new_leaf);
  if (start_cut.new_leaf) cut.push_back(*start_cut.new_leaf);
  if (!start_cut.next) return cut;
  Path path = path_of_node(ArenaIndex::Leaf(start_cut.next->leaf.index));
  // In document order, so the leaves of one parent come together and the
  // levels above take their sum once.
  std::vector<std::pair<LeafIndex, Diff>> diffs;
  std::vector<LeafIndex> removals;
  for (;;) {
    if (path.empty()) fault(kUnwrapNone);
    LeafIndex l{path.back().arena.index};
    if (stop && *stop == l) break;
    Elem& e = leaf_mut(l.index).elem;
    std::optional<Diff> d = f(e);
    if (d) diffs.push_back({l, std::move(*d)});
    if (S::is_removable(e)) removals.push_back(l);
    if (!next_sibling(path, path.size())) break;
  }
  if (!diffs.empty()) {
    apply_leaf_diffs(diffs);
  } else {
    tree_cache_ = children_cache_of(root_);
  }
  for (LeafIndex l : removals)
    if (leaves_.contains(l.index)) unlink_leaf(l);
  NewLeaves live;
  for (LeafIndex l : cut)
    if (leaves_.contains(l.index)) live.push_back(l);
  return live;
}

template <BTreeSpec S>
template <class F>
NewLeaves BTree<S>::update_range(std::uint64_t start, std::uint64_t end, F&& f) {
  auto qs = query_by_len(start).first;
  auto qe = query_by_len(end).first;
  if (!qs || !qe) fault(kUnwrapNone);
  return update_cursor_range(qs->cursor, qe->cursor, std::forward<F>(f));
}

}  // namespace vorn
