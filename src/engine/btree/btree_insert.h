#pragma once

// Insertion and cutting leaves. Included by btree.h.

namespace vorn {

// Cuts the cursor's element when the cursor lies strictly inside it; a cursor
// on either edge cuts nothing. A parent of 11 or more entries is split first,
// so the cut never fills a node.
template <BTreeSpec S>
LeafSplit BTree<S>::split_leaf(Cursor cursor) {
  Index l = cursor.leaf.index;
  for (;;) {
    Index p = leaf(l).parent;
    const Node& pn = nodes_.live(p);
    std::size_t n = pn.children.size();
    std::size_t k = leaf_position(pn, l);
    std::optional<LeafIndex> prev;
    if (k > 0) prev = LeafIndex{pn.children[k - 1].index.index};
    std::uint64_t o = cursor.offset;
    if (o == 0) return LeafSplit{p, Cursor{cursor.leaf, 0}, prev, k, std::nullopt};
    const Elem& e = leaves_.live(l).elem;
    auto len = static_cast<std::uint64_t>(S::rle_len(e));
    if (o == len) {
      std::optional<Cursor> next;
      if (k + 1 < n) {
        next = Cursor{LeafIndex{pn.children[k + 1].index.index}, 0};
      } else if (auto after = next_same_level_node(ArenaIndex::Leaf(l))) {
        next = Cursor{LeafIndex{after->index}, 0};
      }
      return LeafSplit{p, next, prev, k + 1, std::nullopt};
    }
    if (o > len) fault(fmt::format("elem.rle_len={} but pos.offset={} Elem:{}", len, o, debug_string(e)));
    if (n >= kMaxChildren - 1) {
      split_node(p);
      continue;
    }
    Elem& left = leaves_.live(l).elem;
    Elem right = S::split(left, o);
    Cache left_cache = S::elem_cache(left);
    Cache right_cache = S::elem_cache(right);
    Index r = leaves_.emplace(std::move(right), p);
    Node& pm = nodes_.live(p);
    pm.children[k].cache = std::move(left_cache);
    pm.children.insert(k + 1, ChildT{ArenaIndex::Leaf(r), std::move(right_cache)});
    return LeafSplit{p, Cursor{LeafIndex{r}, 0}, prev, k + 1, LeafIndex{r}};
  }
}

template <BTreeSpec S>
template <class E>
  requires ElemPart<S, E>
[[gnu::hot]] std::pair<Cursor, std::optional<LeafIndex>> BTree<S>::insert_at_cursor(Cursor cursor, E&& elem) {
  std::optional<Diff> diff = new_elem_diff(elem);
  // Held until a leaf is added: the parent is read from it, not looked up
  // again.
  Leaf& at = leaf_mut(cursor.leaf.index);
  Elem& e = at.elem;
  [[maybe_unused]] Cache before;
  if constexpr (!kMergeAddsCache) before = S::elem_cache(e);
  std::uint64_t o = cursor.offset;
  bool taken = S::try_insert(e, o, elem);
  if (!taken && o == 0 && S::can_merge(elem, e)) {
    S::merge_left(e, std::move(elem));
    taken = true;
  } else if (!taken && o == static_cast<std::uint64_t>(S::rle_len(e)) && S::can_merge(e, elem)) {
    S::merge(e, std::move(elem));
    taken = true;
  }
  if (taken) {
    if constexpr (S::uses_diff) {
      // The leaf's entry and the levels above take the change here, with the
      // leaf in hand.
      Node& p = nodes_.live(at.parent);
      Cache& entry = p.children[leaf_position(p, cursor.leaf.index)].cache;
      if constexpr (kMergeAddsCache) {
        S::apply_diff(entry, *diff);
        apply_diff_above(p, *diff);
      } else {
        // The element's own change, which differs from the new element's
        // cache where the cache is not additive (a flag counted once per
        // element).
        Cache now = S::elem_cache(e);
        const Diff d = S::cache_diff(now, before);
        entry = std::move(now);
        apply_diff_above(p, d);
      }
    } else {
      propagate_leaf_cache(ArenaIndex::Leaf(cursor.leaf.index), true, std::move(diff));
    }
    return {cursor, std::nullopt};
  }
  Index parent;
  std::size_t insert_at = 0;
  std::optional<LeafIndex> new_leaf;
  if (o == 0 || o == static_cast<std::uint64_t>(S::rle_len(e))) {
    // At an edge nothing is cut: the new leaf goes beside the cursor's, and
    // the neighbours split_leaf would look up are not needed.
    parent = at.parent;
    insert_at = leaf_position(nodes_.live(parent), cursor.leaf.index) + (o == 0 ? 0 : 1);
  } else {
    LeafSplit split = split_leaf(cursor);
    parent = split.parent;
    insert_at = split.insert_at;
    new_leaf = split.new_leaf;
  }
  Cache c = S::elem_cache(elem);
  Index m;
  if constexpr (std::is_same_v<E, Elem>) {
    m = leaves_.emplace(std::move(elem), parent);
  } else {
    m = leaves_.emplace(Elem(std::move(elem)), parent);
  }
  Node& p = nodes_.live(parent);
  if (insert_at > p.children.size() || p.is_full()) fault(kArrayVecFull);
  p.children.insert(insert_at, ChildT{ArenaIndex::Leaf(m), std::move(c)});
  // The next insert most often grows the new leaf (typing on).
  leaf_slot_hint_ = static_cast<std::uint8_t>(insert_at);
  bool filled = p.is_full();
  // The cursor's entry is right already (a cut set it): only the levels
  // from the parent up take the new element.
  if constexpr (S::uses_diff) {
    apply_diff_above(p, *diff);
  } else {
    propagate_leaf_cache(ArenaIndex::Internal(parent), true, std::move(diff));
  }
  if (filled) split_node(parent);
  return {Cursor{LeafIndex{m}, 0}, new_leaf};
}

template <BTreeSpec S>
template <class F>
Cursor BTree<S>::insert(const typename F::Arg& arg, Elem elem) {
  auto [result, finder] = query<F>(arg);
  if (!result) return push(std::move(elem));
  return insert_at_cursor(result->cursor, std::move(elem)).first;
}

// Appends at the end of the sequence, merging into the last element when it
// can take the new one.
template <BTreeSpec S>
Cursor BTree<S>::push(Elem elem) {
  std::optional<Diff> diff = new_elem_diff(elem);
  if (node(root_).children.empty()) {
    Cache c = S::elem_cache(elem);
    Index m = leaves_.insert(Leaf{std::move(elem), root_});
    node_mut(root_).children.push_back(ChildT{ArenaIndex::Leaf(m), std::move(c)});
    propagate_leaf_cache(ArenaIndex::Internal(root_), true, std::move(diff));
    return Cursor{LeafIndex{m}, 0};
  }
  auto last = last_leaf();
  if (!last) fault(kUnwrapNone);
  Leaf& b = leaf_mut(last->index);
  if (S::can_merge(b.elem, elem)) {
    auto old = static_cast<std::uint64_t>(S::rle_len(b.elem));
    [[maybe_unused]] Cache before;
    if constexpr (!kMergeAddsCache) before = S::elem_cache(b.elem);
    S::merge(b.elem, std::move(elem));
    // Otherwise the new element's cache, taken above, is the change.
    if constexpr (S::uses_diff && !kMergeAddsCache) diff = S::cache_diff(S::elem_cache(b.elem), before);
    propagate_leaf_cache(ArenaIndex::Leaf(last->index), true, std::move(diff));
    return Cursor{*last, old};
  }
  Index p = b.parent;
  Cache c = S::elem_cache(elem);
  Index m = leaves_.insert(Leaf{std::move(elem), p});
  Node& pn = node_mut(p);
  if (pn.is_full()) fault(kArrayVecFull);
  pn.children.push_back(ChildT{ArenaIndex::Leaf(m), std::move(c)});
  bool filled = pn.is_full();
  propagate_leaf_cache(ArenaIndex::Internal(p), true, std::move(diff));
  if (filled) split_node(p);
  return Cursor{LeafIndex{m}, 0};
}

}  // namespace vorn
