#pragma once

// In-order iteration: whole trees and ranges between two cursors. Iterators
// borrow the tree, which must not change while they live. Included by btree.h.

namespace vorn {

template <BTreeSpec S>
class BTree<S>::Iter {
 public:
  explicit Iter(const BTree& tree) : tree_(&tree) {
    const Node* n = &tree.node(tree.root_);
    if (n->children.empty()) return;
    path_.push_back(Idx{ArenaIndex::Internal(tree.root_), 0});
    while (n->children.front().index.is_internal()) {
      ArenaIndex c = n->children.front().index;
      path_.push_back(Idx{c, 0});
      n = &tree.node(c.index);
      if (n->children.empty()) fault(kUnwrapNone);
    }
    pending_ = n->children.data();
    pending_end_ = pending_ + n->children.size();
  }

  // The next element in order, or null at the end (and from then on).
  const Elem* next() {
    if (path_.empty()) return nullptr;
    while (pending_ == pending_end_) {
      if (!tree_->next_sibling(path_, path_.size())) return nullptr;
      const Node& n = tree_->node(path_.back().arena.index);
      pending_ = n.children.data();
      pending_end_ = pending_ + n.children.size();
    }
    const ChildT& c = *pending_++;
    return &tree_->leaf(c.index.index).elem;
  }

  // Range-for support.
  struct Sentinel {};
  class Position {
   public:
    explicit Position(Iter* it) : it_(it), cur_(it->next()) {}
    const Elem& operator*() const { return *cur_; }
    Position& operator++() {
      cur_ = it_->next();
      return *this;
    }
    bool operator!=(Sentinel) const { return cur_ != nullptr; }

   private:
    Iter* it_;
    const Elem* cur_;
  };
  Position begin() { return Position(this); }
  Sentinel end() { return {}; }

 private:
  const BTree* tree_;
  Path path_;  // root to the current bottom node
  const ChildT* pending_ = nullptr;
  const ChildT* pending_end_ = nullptr;
};

// Moves step n-1 of the path to the next node at the same depth; false, with
// the path unchanged, when there is none.
template <BTreeSpec S>
bool BTree<S>::next_sibling(Path& path, std::size_t n) const {
  if (n < 2) return false;
  std::size_t s = path[n - 1].arr;
  const Node* p = &node(path[n - 2].arena.index);
  if (s + 1 < p->children.size()) {
    path[n - 1] = Idx{p->children[s + 1].index, static_cast<std::uint8_t>(s + 1)};
    return true;
  }
  if (!next_sibling(path, n - 1)) return false;
  p = &node(path[n - 2].arena.index);
  if (p->children.empty()) fault(kUnwrapNone);
  path[n - 1] = Idx{p->children.front().index, 0};
  return true;
}

// The leaves from one path to another, each with a copy of its path.
template <BTreeSpec S>
class BTree<S>::RangeIter {
 public:
  struct Item {
    Path path;
    LeafIndex leaf;
  };

  RangeIter(const BTree& tree, Path start, Path end) : tree_(&tree), end_path_(std::move(end)), path_(std::move(start)) {}

  std::optional<Item> next() {
    if (done_) return std::nullopt;
    if (path_.empty()) fault(kUnwrapNone);
    if (!end_path_.empty() && end_path_.back() == path_.back()) done_ = true;
    Item item{path_, LeafIndex{path_.back().arena.index}};
    if (!tree_->next_sibling(path_, path_.size())) done_ = true;
    tree_->leaf(item.leaf.index);  // the leaf must exist
    return item;
  }
  bool done() const { return done_; }

 private:
  const BTree* tree_;
  Path end_path_;
  Path path_;
  bool done_ = false;
};

// The leaves covered by a range of two cursors, with the covered part of
// each element.
template <BTreeSpec S>
class BTree<S>::RangeCover {
 public:
  RangeCover(const BTree& tree, Cursor start, Cursor end, bool to_tree_end)
      : tree_(&tree),
        inner_(tree, tree.path_of_node(ArenaIndex::Leaf(start.leaf.index)),
               tree.path_of_node(ArenaIndex::Leaf(end.leaf.index))),
        start_(start),
        end_(end),
        to_tree_end_(to_tree_end) {}

  std::optional<CoveredLeaf<Elem>> next() {
    auto item = inner_.next();
    if (!item) return std::nullopt;
    LeafIndex l = item->leaf;
    if (l == end_.leaf && end_.offset == 0 && !to_tree_end_) return std::nullopt;
    CoveredLeaf<Elem> out{l, &tree_->leaf(l.index).elem, std::nullopt, std::nullopt};
    if (l == start_.leaf) out.start = start_.offset;
    if (l == end_.leaf) out.end = end_.offset;
    return out;
  }

 private:
  const BTree* tree_;
  RangeIter inner_;
  Cursor start_;
  Cursor end_;
  bool to_tree_end_;
};

template <BTreeSpec S>
typename BTree<S>::RangeCover BTree<S>::iter_range(Cursor start, Cursor end) const {
  return RangeCover(*this, start, end, false);
}

template <BTreeSpec S>
typename BTree<S>::RangeCover BTree<S>::iter_range_from_leaf(Cursor start) const {
  auto end = end_cursor();
  if (!end) fault(kUnwrapNone);
  return RangeCover(*this, start, *end, true);
}

template <BTreeSpec S>
template <class E, class L>
void BTree<S>::descend_mut(E&& enter, L&& on_leaf) {
  std::vector<Index> stack{root_};
  while (!stack.empty()) {
    Index n = stack.back();
    stack.pop_back();
    for (ChildT& c : node_mut(n).children) {
      if (!enter(c.cache)) continue;
      if (c.index.is_leaf()) {
        on_leaf(leaf_mut(c.index.index).elem);
      } else {
        stack.push_back(c.index.index);
      }
    }
  }
  tree_cache_ = children_cache_of(root_);
}

}  // namespace vorn
