#pragma once

// Cutting a range out of the tree. Included by btree.h.

namespace vorn {

// Yields the range's elements by value, freeing each leaf at once. When the
// drain ends, consumed or abandoned, the whole range is gone: dead entries
// and emptied subtrees are cut out of the two boundary paths, caches are
// recomputed, the nodes around the cut rebalanced and the root collapsed.
// The tree must not be touched otherwise while a drain lives.
template <BTreeSpec S>
class BTree<S>::Drain {
 public:
  using Bounds = DrainBounds;

  // An inert drain: nothing to remove.
  explicit Drain(BTree& tree) : tree_(&tree), done_(true), uncaught_(std::uncaught_exceptions()) {}
  Drain(BTree& tree, Path path, std::optional<LeafIndex> end_leaf, Bounds bounds)
      : tree_(&tree),
        path_(std::move(path)),
        end_leaf_(end_leaf),
        bounds_(std::move(bounds)),
        uncaught_(std::uncaught_exceptions()) {}
  Drain(Drain&& o) noexcept
      : tree_(std::exchange(o.tree_, nullptr)),
        path_(std::move(o.path_)),
        done_(o.done_),
        end_leaf_(o.end_leaf_),
        bounds_(std::move(o.bounds_)),
        uncaught_(o.uncaught_) {}
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  Drain& operator=(Drain&&) = delete;

  ~Drain() noexcept(false) {
    if (!tree_) return;
    if (std::uncaught_exceptions() > uncaught_) {
      // The operation is being abandoned already; a second fault has
      // nowhere to go.
      try {
        finish();
      } catch (...) {
      }
      return;
    }
    finish();
  }

  std::optional<Elem> next() {
    if (done_) return std::nullopt;
    if (path_.empty()) fault(kUnwrapNone);
    LeafIndex l{path_.back().arena.index};
    if (end_leaf_ && *end_leaf_ == l) return std::nullopt;
    if (!tree_->next_sibling(path_, path_.size())) done_ = true;
    auto removed = tree_->leaves_.remove(l.index);
    if (!removed) fault(kUnwrapNone);
    return std::move(removed->elem);
  }

  // Removes what is left of the range and restores the tree. Runs once;
  // the destructor calls it when the owner did not.
  void finish() {
    if (!tree_) return;
    while (next()) {
    }
    BTree* tree = std::exchange(tree_, nullptr);
    if (bounds_) tree->finish_drain(std::move(*bounds_));
  }

 private:
  BTree* tree_;
  Path path_;
  bool done_ = false;
  std::optional<LeafIndex> end_leaf_;
  std::optional<Bounds> bounds_;
  int uncaught_;
};

template <BTreeSpec S>
template <class F>
typename BTree<S>::Drain BTree<S>::drain(const typename F::Arg& start, const typename F::Arg& end) {
  auto qs = query<F>(start).first;
  auto qe = query<F>(end).first;
  if (!qs || !qe) return Drain(*this);
  LeafSplit end_cut = split_leaf(qe->cursor);
  LeafSplit start_cut = split_leaf(qs->cursor);
  if (!start_cut.next) return Drain(*this);
  LeafIndex start_leaf = start_cut.next->leaf;
  std::optional<LeafIndex> end_leaf;
  if (end_cut.next) end_leaf = end_cut.next->leaf;
  DrainBounds bounds;
  bounds.start_path = path_of_node(ArenaIndex::Leaf(start_leaf.index));
  if (end_leaf) {
    bounds.end_path = path_of_node(ArenaIndex::Leaf(end_leaf->index));
    bounds.leaf_after = ArenaIndex::Leaf(end_leaf->index);
  } else {
    auto last = last_leaf();
    if (!last) fault(kUnwrapNone);
    bounds.end_path = path_of_node(ArenaIndex::Leaf(last->index));
  }
  if (bounds.start_path.empty() || bounds.end_path.empty()) fault(kUnwrapNone);
  bounds.leaf_before = prev_same_level_node(ArenaIndex::Leaf(start_leaf.index));
  Path path = bounds.start_path;
  return Drain(*this, std::move(path), end_leaf, std::move(bounds));
}

template <BTreeSpec S>
typename BTree<S>::Drain BTree<S>::drain_by_len(std::uint64_t start, std::uint64_t end) {
  return drain<LengthFinder<S>>(start, end);
}

template <BTreeSpec S>
void BTree<S>::finish_drain(DrainBounds b) {
  const Path& sp = b.start_path;
  const Path& ep = b.end_path;
  if (sp.size() < 2 || ep.size() != sp.size()) fault(kUnwrapNone);
  std::size_t level = sp.size() - 2;
  retain_live_children(sp[level].arena.index);
  if (!(ep[level].arena == sp[level].arena)) retain_live_children(ep[level].arena.index);

  std::vector<ArenaIndex> released;
  while (!(sp[level].arena == ep[level].arena)) {
    std::size_t from = sp[level].arr + (node(sp[level].arena.index).children.empty() ? 0 : 1);
    std::size_t to = ep[level].arr + (node(ep[level].arena.index).children.empty() ? 1 : 0);
    if (level == 0) fault(kUnwrapNone);
    --level;
    Index p = sp[level].arena.index;
    Index q = ep[level].arena.index;
    if (p == q) {
      Node& pn = node_mut(p);
      if (to < from || to > pn.children.size()) fault(kUnwrapNone);
      for (std::size_t i = from; i < to; ++i) released.push_back(pn.children[i].index);
      remove_child_range(pn.children, from, to);
      renumber_child_slots(p, from);
    } else {
      Node& pn = node_mut(p);
      if (from > pn.children.size()) fault(kUnwrapNone);
      for (std::size_t i = from; i < pn.children.size(); ++i) released.push_back(pn.children[i].index);
      remove_child_range(pn.children, from, pn.children.size());
      Node& qn = node_mut(q);
      if (to > qn.children.size()) fault(kUnwrapNone);
      for (std::size_t i = 0; i < to; ++i) released.push_back(qn.children[i].index);
      remove_child_range(qn.children, 0, to);
      renumber_child_slots(q, 0);
    }
  }
  // Climb out of emptied ancestors; the root stays.
  Index c = sp[level].arena.index;
  while (level > 0 && node(c).children.empty()) {
    Index parent = sp[level - 1].arena.index;
    std::size_t pos = sp[level].arr;
    Node& pn = node_mut(parent);
    if (pos >= pn.children.size() || !(pn.children[pos].index == ArenaIndex::Internal(c))) fault(kUnwrapNone);
    pn.children.remove(pos);
    renumber_child_slots(parent, pos);
    released.push_back(ArenaIndex::Internal(c));
    --level;
    c = parent;
  }
  for (const ArenaIndex& r : released) purge_subtree(r);

  if (b.leaf_after) propagate_leaf_cache(*b.leaf_after, false, std::nullopt);
  if (b.leaf_before) {
    propagate_leaf_cache(*b.leaf_before, false, std::nullopt);
    rebalance_path(*b.leaf_before);
    if (auto after = next_same_level_node(*b.leaf_before)) rebalance_path(*after);
  } else {
    tree_cache_ = children_cache_of(root_);
  }
  collapse_root();
}

// Merges or refills the underfull nodes on the path to the node, top-down,
// until a pass changes nothing more.
template <BTreeSpec S>
void BTree<S>::rebalance_path(ArenaIndex target) {
  std::size_t previous = 0;
  for (;;) {
    Path path = path_of_node(target);
    if (path.size() <= 2) return;
    std::size_t count = 0;
    for (std::size_t i = 1; i + 1 < path.size(); ++i) {
      Index n = path[i].arena.index;
      if (node(n).children.size() < kMinChildren && merge_with_sibling(ArenaIndex::Internal(n))) ++count;
    }
    if (count == 0 || count == previous) return;
    previous = count;
  }
}

}  // namespace vorn
