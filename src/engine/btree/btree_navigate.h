#pragma once

// Structure above the leaves: splits, root collapse, child positions, paths
// and same-level steps. Included by btree.h.

#include <algorithm>

namespace vorn {

// Divides the node into itself (lower half) and a new next sibling (upper
// half), splitting ancestors that fill up in turn. Totals above the node do
// not change.
template <BTreeSpec S>
void BTree<S>::split_node(Index n) {
  std::optional<Index> parent;
  std::size_t slot;
  {
    const Node& nn = node(n);
    parent = nn.parent;
    slot = nn.parent_slot;
  }
  // The sibling starts empty (its entries left unwritten) and takes the
  // upper half in place, pointing each moved entry at itself on the way:
  // no half list built aside and moved in, no second pass to adopt them.
  Node fresh;
  fresh.parent = parent;
  Index s = nodes_.insert(std::move(fresh));
  Node& nn = nodes_.live(n);
  Node& sn = nodes_.live(s);
  const std::size_t count = nn.children.size();
  const std::size_t m = count / 2;
  for (std::size_t i = m; i < count; ++i) {
    const ChildT& c = nn.children[i];
    sn.children.push_back(c);
    if (c.index.is_leaf()) {
      leaves_.live(c.index.index).parent = s;
    } else {
      Node& child = nodes_.live(c.index.index);
      child.parent = s;
      child.parent_slot = static_cast<std::uint8_t>(i - m);
    }
  }
  nn.children.truncate(m);
  Cache lower_cache = S::children_cache(nn.children.span());
  ChildT entry{ArenaIndex::Internal(s), S::children_cache(sn.children.span())};
  if (!parent) {
    split_root(std::move(lower_cache), std::move(entry));
    return;
  }
  Node& p = node_mut(*parent);
  if (slot >= p.children.size()) fault(kUnwrapNone);
  p.children[slot].cache = std::move(lower_cache);
  p.children.insert(slot + 1, std::move(entry));
  renumber_child_slots(*parent, slot + 1);
  if (p.children.size() == kMaxChildren) split_node(*parent);
}

// The root keeps its index: its lower half moves into a new node, and the
// root holds that node and the upper sibling.
template <BTreeSpec S>
void BTree<S>::split_root(Cache lower_cache, ChildT upper) {
  Index upper_idx = upper.index.unwrap_internal();
  {
    Node& u = node_mut(upper_idx);
    u.parent = root_;
    u.parent_slot = 1;
  }
  Children lower = std::move(node_mut(root_).children);
  node_mut(root_).children.clear();
  Index l = nodes_.insert(Node{std::move(lower), root_, 0});
  Node& r = node_mut(root_);
  r.children.push_back(ChildT{ArenaIndex::Internal(l), std::move(lower_cache)});
  r.children.push_back(std::move(upper));
  tree_cache_ = S::children_cache(r.children.span());
  adopt_children(l);
}

// While the root has a single internal child, that child's content replaces
// the root's; the root keeps its index and tree_cache does not change.
template <BTreeSpec S>
void BTree<S>::collapse_root() {
  bool changed = false;
  for (;;) {
    Node& r = node_mut(root_);
    if (r.children.size() != 1 || r.children[0].index.is_leaf()) break;
    Index c = r.children[0].index.index;
    auto child = nodes_.remove(c);
    if (!child) fault(kUnwrapNone);
    node_mut(root_).children = std::move(child->children);
    changed = true;
  }
  if (!changed) return;
  node_mut(root_).parent.reset();
  adopt_children(root_);
}

template <BTreeSpec S>
void BTree<S>::renumber_child_slots(Index n, std::size_t from) {
  const Node& p = node(n);
  if (from >= p.children.size() || p.children[0].index.is_leaf()) return;
  for (std::size_t i = from; i < p.children.size(); ++i)
    node_mut(p.children[i].index.index).parent_slot = static_cast<std::uint8_t>(i);
}

template <BTreeSpec S>
void BTree<S>::retain_live_children(Index n) {
  Node& p = node_mut(n);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < p.children.size(); ++i) {
    const ArenaIndex& c = p.children[i].index;
    bool live = c.is_leaf() ? leaves_.contains(c.index) : nodes_.contains(c.index);
    if (!live) continue;
    if (kept != i) p.children[kept] = std::move(p.children[i]);
    ++kept;
  }
  p.children.truncate(kept);
}

template <BTreeSpec S>
Path BTree<S>::path_of_node(ArenaIndex target) const {
  Path rev;
  ArenaIndex cur = target;
  for (;;) {
    if (cur.is_internal() && cur.index == root_) {
      rev.push_back(Idx{cur, 0});
      break;
    }
    if (cur.is_leaf()) {
      Index parent = leaf(cur.index).parent;
      rev.push_back(Idx{cur, static_cast<std::uint8_t>(leaf_position(node(parent), cur.index))});
      cur = ArenaIndex::Internal(parent);
    } else {
      const Node& n = node(cur.index);
      if (!n.parent) fault(kUnwrapNone);
      rev.push_back(Idx{cur, n.parent_slot});
      cur = ArenaIndex::Internal(*n.parent);
    }
  }
  std::reverse(rev.begin(), rev.end());
  return rev;
}

template <BTreeSpec S>
std::optional<std::pair<Index, std::size_t>> BTree<S>::place_in_parent(ArenaIndex a) const {
  if (a.is_leaf()) {
    Index parent = leaf(a.index).parent;
    return std::pair{parent, leaf_position(nodes_.live(parent), a.index)};
  }
  const Node& n = node(a.index);
  if (!n.parent) return std::nullopt;
  return std::pair{*n.parent, static_cast<std::size_t>(n.parent_slot)};
}

// Each step up asks the same question one level higher, and each answer
// descends one level, so the result lies on the argument's level.
template <BTreeSpec S>
std::optional<ArenaIndex> BTree<S>::same_level_node(ArenaIndex a, bool forward) const {
  auto place = place_in_parent(a);
  if (!place) return std::nullopt;
  auto [parent, pos] = *place;
  const Node& p = nodes_.live(parent);
  if (forward && pos + 1 < p.children.size()) return p.children[pos + 1].index;
  if (!forward && pos >= 1) {
    if (pos - 1 >= p.children.size()) fault(kUnwrapNone);
    return p.children[pos - 1].index;
  }
  auto across = same_level_node(ArenaIndex::Internal(parent), forward);
  if (!across) return std::nullopt;
  const Node& q = nodes_.live(across->index);
  if (q.children.empty()) {
    if (a.is_leaf()) fault(kUnwrapNone);
    return std::nullopt;
  }
  return forward ? q.children.front().index : q.children.back().index;
}

template <BTreeSpec S>
std::optional<ArenaIndex> BTree<S>::next_same_level_node(ArenaIndex a) const {
  return same_level_node(a, true);
}

template <BTreeSpec S>
std::optional<ArenaIndex> BTree<S>::prev_same_level_node(ArenaIndex a) const {
  return same_level_node(a, false);
}

}  // namespace vorn
