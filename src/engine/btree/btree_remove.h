/*
 * Takes leaves out and restores the fill of the nodes above. Unlinking drops the leaf's entry,
 * refreshes the caches up to the root, then clears away an emptied parent or rebalances an
 * underfull one, one level per step until no parent is handed on. The caches must come first:
 * merging and sharing only rewrite the two entries involved and count on the totals above being
 * right already.
 */
#pragma once

// Removal of leaves and emptied nodes, and rebalancing of underfull nodes.
// Included by btree.h.

namespace vorn {

template <BTreeSpec S>
std::optional<typename BTree<S>::Elem> BTree<S>::remove_leaf(LeafIndex l) {
  if (!leaves_.contains(l.index)) return std::nullopt;
  return unlink_leaf(l);
}

template <BTreeSpec S>
std::optional<typename BTree<S>::Elem> BTree<S>::unlink_leaf(LeafIndex l) {
  Index p = leaf(l.index).parent;
  Node& pn = node_mut(p);
  // Counted before the removal: 1 means the parent is now empty, and 2 to 6 means 1 to 5 children
  // remain, below kMinChildren.
  std::size_t n = pn.children.size();
  pn.children.remove(leaf_position(pn, l.index));
  auto removed = leaves_.remove(l.index);
  propagate_leaf_cache(ArenaIndex::Internal(p), true, std::nullopt);
  if (n == 1) {
    remove_empty_node(p);
  } else if (n <= kMinChildren) {
    rebalance_upward(ArenaIndex::Internal(p));
  }
  return std::move(removed->elem);
}

// Removes a node without children and every ancestor it empties; never the
// root. Its entry carried nothing, so no cache changes.
template <BTreeSpec S>
void BTree<S>::remove_empty_node(Index n) {
  for (;;) {
    // An emptied root stays in place as the empty tree.
    if (n == root_) return;
    auto removed = nodes_.remove(n);
    if (!removed) fault(kUnwrapNone);
    if (!removed->parent) fault(kUnwrapNone);
    Index p = *removed->parent;
    std::size_t s = removed->parent_slot;
    Node& pn = node_mut(p);
    std::size_t count = pn.children.size();
    if (s >= count) fault(kUnwrapNone);
    pn.children.remove(s);
    renumber_child_slots(p, s);
    // The count predates the removal, so 1 means this parent is now empty too and goes next.
    if (count == 1) {
      n = p;
      continue;
    }
    if (count <= kMinChildren) rebalance_upward(ArenaIndex::Internal(p));
    return;
  }
}

// One rebalancing step: an empty node goes; otherwise the node and a sibling
// (the previous one, or the next for a first child) merge when they fit in
// 11 children, or share their children evenly. Yields the parent when it is
// left underfull. At the root: collapse single-child levels.
template <BTreeSpec S>
std::optional<ArenaIndex> BTree<S>::merge_with_sibling(ArenaIndex target) {
  Index n = target.unwrap_internal();
  if (n == root_) {
    collapse_root();
    return std::nullopt;
  }
  const Node& nn = node(n);
  if (!nn.parent) fault(kUnwrapNone);
  Index p = *nn.parent;
  std::size_t s = nn.parent_slot;
  Node& pn = node_mut(p);
  if (nn.children.empty()) {
    if (s >= pn.children.size()) fault(kUnwrapNone);
    pn.children.remove(s);
    nodes_.remove(n);
    renumber_child_slots(p, s);
    return ArenaIndex::Internal(p);
  }
  std::size_t m = pn.children.size();
  if (s >= m) fault(kUnwrapNone);
  std::size_t a_pos, b_pos;
  if (s == 0) {
    // An only child has no partner, so the step passes to the parent; if that is the root,
    // collapse_root absorbs this node.
    if (m <= 1) return ArenaIndex::Internal(p);
    a_pos = 0;
    b_pos = 1;
  } else {
    a_pos = s - 1;
    b_pos = s;
  }
  Index a_idx = pn.children[a_pos].index.unwrap_internal();
  Index b_idx = pn.children[b_pos].index.unwrap_internal();
  // Blank only for now: each branch below recomputes or removes both entries.
  pn.children[a_pos].cache = Cache{};
  pn.children[b_pos].cache = Cache{};
  Node& a = node_mut(a_idx);
  Node& b = node_mut(b_idx);
  std::size_t na = a.children.size(), nb = b.children.size();

  // Moved children are re-linked after all moves.
  struct Relink {
    ArenaIndex child;
    Index parent;
    std::size_t pos;
  };
  ArrayVec<Relink, 2 * kMaxChildren> relinks;
  auto relink_all = [&](Index owner, const Children& list, std::size_t from) {
    for (std::size_t i = from; i < list.size(); ++i) relinks.push_back(Relink{list[i].index, owner, i});
  };

  // A node reaching 12 would need a split, so 5 and 7 share (k = 1 gives 6 and 6), while 5 and 6
  // merge into 11.
  if (na + nb >= kMaxChildren) {
    if (na < nb) {
      std::size_t k = (nb - na) / 2;
      for (std::size_t i = 0; i < k; ++i) a.children.push_back(std::move(b.children[i]));
      b.children.erase(0, k);
      // The earlier children of a keep their slots, so relinking starts at na; those of b have all
      // shifted.
      relink_all(a_idx, a.children, na);
      relink_all(b_idx, b.children, 0);
    } else {
      std::size_t k = (na - nb) / 2;
      // The last k children of a go in front of b's own, which keeps the leaf order.
      Children moved;
      for (std::size_t i = na - k; i < na; ++i) moved.push_back(std::move(a.children[i]));
      for (ChildT& c : b.children) moved.push_back(std::move(c));
      b.children = std::move(moved);
      a.children.truncate(na - k);
      relink_all(b_idx, b.children, 0);
    }
    pn.children[a_pos].cache = S::children_cache(a.children.span());
    pn.children[b_pos].cache = S::children_cache(b.children.span());
  } else if (n == a_idx) {
    for (ChildT& c : b.children) a.children.push_back(std::move(c));
    b.children.clear();
    relink_all(a_idx, a.children, na);
    pn.children[a_pos].cache = S::children_cache(a.children.span());
    pn.children.remove(b_pos);
    purge_subtree(ArenaIndex::Internal(b_idx));
    renumber_child_slots(p, b_pos);
  } else {
    Children joined = std::move(a.children);
    a.children.clear();
    for (ChildT& c : b.children) joined.push_back(std::move(c));
    b.children = std::move(joined);
    relink_all(b_idx, b.children, 0);
    pn.children[b_pos].cache = S::children_cache(b.children.span());
    pn.children.remove(a_pos);
    purge_subtree(ArenaIndex::Internal(a_idx));
    renumber_child_slots(p, a_pos);
  }
  std::optional<ArenaIndex> result;
  // The root is handed on too, though it has no minimum: if its two children merged into one, the
  // next step collapses that level.
  if (node(p).children.size() < kMinChildren) result = ArenaIndex::Internal(p);
  for (const Relink& r : relinks) {
    // A leaf records only its parent and is found there by search; a node also needs its slot,
    // which the next step reads.
    if (r.child.is_leaf()) {
      leaf_mut(r.child.index).parent = r.parent;
    } else {
      Node& c = node_mut(r.child.index);
      c.parent = r.parent;
      c.parent_slot = static_cast<std::uint8_t>(r.pos);
    }
  }
  return result;
}

template <BTreeSpec S>
void BTree<S>::rebalance_upward(ArenaIndex n) {
  // Each step yields the parent or nothing, and the root yields nothing, so the loop ends.
  std::optional<ArenaIndex> next = n;
  while (next) next = merge_with_sibling(*next);
}

}  // namespace vorn
