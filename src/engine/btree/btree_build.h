#pragma once

// Bulk building, copying and releasing of whole subtrees. Included by btree.h.

namespace vorn {

template <BTreeSpec S>
BTree<S> BTree<S>::from_elems(std::vector<Elem> elems) {
  BTree tree;
  if (elems.empty()) return tree;
  Index top = tree.build_subtree(std::move(elems)).index;
  tree.replace_root_with(top);
  return tree;
}

template <BTreeSpec S>
void BTree<S>::replace_root_with(Index top) {
  if (!nodes_.remove(root_)) fault(kUnwrapNone);
  root_ = top;
  Node& r = node_mut(root_);
  r.parent.reset();
  r.parent_slot = 255;
  tree_cache_ = children_cache_of(root_);
}

// Bottom-up in one pass: leaves in element order, then each level over the
// one below. Every node but the last of a level gets kBulkFill children, so
// insertions into a bulk-built tree have room before a node must split.
template <BTreeSpec S>
ArenaIndex BTree<S>::build_subtree(std::vector<Elem> elems) {
  if (elems.empty()) fault(kUnwrapNone);
  std::size_t n = elems.size();
  leaves_.reserve(leaves_.slots() + n);
  std::vector<Index> level;
  level.reserve(n / kBulkFill + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kBulkFill == 0) level.push_back(nodes_.insert(Node{}));
    Index parent = level.back();
    Cache c = S::elem_cache(elems[i]);
    Index l = leaves_.insert(Leaf{std::move(elems[i]), parent});
    node_mut(parent).children.push_back(ChildT{ArenaIndex::Leaf(l), std::move(c)});
  }
  while (level.size() > 1) {
    std::vector<Index> upper;
    upper.reserve(level.size() / kBulkFill + 1);
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (i % kBulkFill == 0) upper.push_back(nodes_.insert(Node{}));
      Index parent = upper.back();
      Node& child = node_mut(level[i]);
      child.parent = parent;
      child.parent_slot = static_cast<std::uint8_t>(i % kBulkFill);
      Cache c = S::children_cache(child.children.span());
      node_mut(parent).children.push_back(ChildT{ArenaIndex::Internal(level[i]), std::move(c)});
    }
    level = std::move(upper);
  }
  return ArenaIndex::Internal(level.front());
}

template <BTreeSpec S>
void BTree<S>::purge_subtree(ArenaIndex top) {
  std::vector<ArenaIndex> stack;
  stack.push_back(top);
  while (!stack.empty()) {
    ArenaIndex a = stack.back();
    stack.pop_back();
    if (a.is_leaf()) {
      leaves_.remove(a.index);
    } else if (auto n = nodes_.remove(a.index)) {
      for (const ChildT& c : n->children) stack.push_back(c.index);
    }
  }
}

template <BTreeSpec S>
void BTree<S>::adopt_children(Index n) {
  Node& p = node_mut(n);
  for (std::size_t i = 0; i < p.children.size(); ++i) {
    const ArenaIndex& c = p.children[i].index;
    if (c.is_leaf()) {
      leaf_mut(c.index).parent = n;
    } else {
      Node& child = node_mut(c.index);
      child.parent = n;
      child.parent_slot = static_cast<std::uint8_t>(i);
    }
  }
}

}  // namespace vorn
