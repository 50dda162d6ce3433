/*
 * Finds positions in the tree and orders them. A query descends from the root on a finder's
 * choices, and the edge walk takes the first or last entry at each level. The prefix and ordering
 * routines start from leaves instead and rely on parent links, to report what lies before a cursor
 * or to tell which leaf comes first.
 */
#pragma once

// Positions: descents driven by a finder, prefix caches, leaf order, ends.
// Included by btree.h.

#include "engine/btree/len_finder.h"

namespace vorn {

template <BTreeSpec S>
template <class F>
std::pair<std::optional<QueryResult>, F> BTree<S>::query(const typename F::Arg& arg) const {
  F finder = F::begin(arg);
  const Node* n = &nodes_.live(root_);
  if (n->children.empty()) return {std::nullopt, finder};
  bool found = true;
  for (;;) {
    auto [i, ok] = finder.choose_child(arg, n->children.span());
    // A refused choice does not stop the descent: found stays false from then on, yet the caller
    // still gets a cursor in the chosen leaf. Only an empty root gives no result.
    found = found && ok;
    if (i >= n->children.size()) fault(kUnwrapNone);
    const ChildT& c = n->children[i];
    if (c.index.is_internal()) {
      n = &nodes_.live(c.index.index);
      if (n->children.empty()) fault(kUnwrapNone);
      continue;
    }
    auto [offset, in] = finder.confirm_offset(arg, leaves_.live(c.index.index).elem);
    found = found && in;
    return {QueryResult{Cursor{LeafIndex{c.index.index}, offset}, found}, finder};
  }
}

template <BTreeSpec S>
auto BTree<S>::query_by_len(std::uint64_t pos) const {
  return query<LengthFinder<S>>(pos);
}

template <BTreeSpec S>
template <class C, class E>
void BTree<S>::prefix_cache_before_leaf(Cursor cursor, C&& on_cache, E&& on_elem) const {
  Path path = path_of_node(ArenaIndex::Leaf(cursor.leaf.index));
  if (path.empty()) fault(kUnwrapNone);
  // Each step's arr is its position in the node above, so the entries left of it are reported, top
  // level first. Positions 0, 2, 3 report two root entries, then three of the bottom node.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const Node& n = node(path[i].arena.index);
    for (std::size_t j = 0; j < path[i + 1].arr; ++j) on_cache(n.children[j].cache);
  }
  on_elem(leaf(cursor.leaf.index).elem, cursor.offset);
}

template <BTreeSpec S>
std::strong_ordering BTree<S>::compare_leaf_order(std::optional<LeafIndex> a, std::optional<LeafIndex> b) const {
  // A missing leaf sorts after a present one.
  if (!a) return b ? std::strong_ordering::greater : std::strong_ordering::equal;
  if (!b) return std::strong_ordering::less;
  if (*a == *b) return std::strong_ordering::equal;
  Index pa = leaf(a->index).parent, pb = leaf(b->index).parent;
  // Leaves store no slot, so siblings are ordered by which entry the parent lists first.
  if (pa == pb) {
    for (const ChildT& c : node(pa).children) {
      if (c.index == ArenaIndex::Leaf(a->index)) return std::strong_ordering::less;
      if (c.index == ArenaIndex::Leaf(b->index)) return std::strong_ordering::greater;
    }
    fault(kUnwrapNone);
  }
  const Node* x = &node(pa);
  const Node* y = &node(pb);
  // Both sides climb one level per turn, which needs all leaves at equal depth; below the shared
  // parent, the slots decide.
  for (;;) {
    if (x->parent == y->parent) return x->parent_slot <=> y->parent_slot;
    if (!x->parent || !y->parent) fault(kUnwrapNone);
    x = &node(*x->parent);
    y = &node(*y->parent);
  }
}

// From the root, the first (or last) entry at every level down to a leaf.
template <BTreeSpec S>
std::optional<LeafIndex> BTree<S>::edge_leaf(bool last) const {
  const Node* n = &nodes_.live(root_);
  for (;;) {
    if (n->children.empty()) return std::nullopt;
    const ArenaIndex& c = last ? n->children.back().index : n->children.front().index;
    if (c.is_leaf()) return LeafIndex{c.index};
    n = &nodes_.live(c.index);
  }
}

template <BTreeSpec S>
std::optional<Cursor> BTree<S>::end_cursor() const {
  auto l = last_leaf();
  if (!l) return std::nullopt;
  return Cursor{*l, static_cast<std::uint64_t>(S::rle_len(leaf(l->index).elem))};
}

}  // namespace vorn
