/*
 * Keeps the children of one parent sorted by position, then lamport, then peer. Small sets live in
 * a sorted array; a set that outgrows it moves into a B-tree, with a map from child id to leaf for
 * removal and index lookup. The other methods choose their path by whether tree_ is set. Insertion
 * by key descends through the cached key ranges, while push_last skips the search and relies on
 * the caller's order.
 */
#include "engine/state/tree_children.h"

#include <algorithm>

namespace vorn {

namespace {

// Descends by the cached minimum and maximum of each child (find_leaf).
struct ChildKeyFinder {
  using Arg = NodePosition;
  static ChildKeyFinder begin(const Arg&) { return {}; }
  // Picks the last child whose minimum is not above the key, or the next one if the key lies past
  // that child's maximum. With ranges 1..3 and 6..9, key 2 goes to the first child, 5 to the
  // second, and 12 stays with the second because there is no later one.
  std::pair<std::size_t, bool> choose_child(const Arg& key, std::span<const Child<TreeChildrenCache>> children) {
    if (children.empty()) fault(kUnwrapNone);
    std::size_t k = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (!children[i].cache.range) fault(kUnwrapNone);
      if (!(key < *children[i].cache.range->first)) k = i;
    }
    const auto& [min, max] = *children[k].cache.range;
    if (key < *min || !(*max < key)) return {k, true};
    return {k + 1 < children.size() ? k + 1 : k, true};
  }
  // Offset 0 means before this entry and 1 after it. An equal key also gives 1, so insert_sorted
  // has to test for equality itself.
  std::pair<std::uint64_t, bool> confirm_offset(const Arg& key, const ChildEntry& e) const {
    return {key < *e.key ? 0u : 1u, true};
  }
};

}  // namespace

const FractionalIndex& default_fractional_index() {
  static const FractionalIndex d = std::make_shared<const kestrane::base::Bytes>(kestrane::base::Bytes{0x80});
  return d;
}

// A missing position compares as the default index, so it equals an explicit 0x80. Bytes decide
// first, which puts 80 before 80 01; lamport and then peer break ties.
std::strong_ordering operator<=>(const NodePosition& a, const NodePosition& b) {
  const auto& x = a.position ? *a.position : *default_fractional_index();
  const auto& y = b.position ? *b.position : *default_fractional_index();
  if (auto c = std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end()); c != 0) return c;
  if (auto c = a.idlp.lamport <=> b.idlp.lamport; c != 0) return c;
  return a.idlp.peer <=> b.idlp.peer;
}

// Compares the keys themselves and not the pointers, so separately allocated but equal bounds
// count as equal.
bool operator==(const TreeChildrenCache& a, const TreeChildrenCache& b) {
  if (a.len != b.len || a.range.has_value() != b.range.has_value()) return false;
  if (!a.range) return true;
  return *a.range->first == *b.range->first && *a.range->second == *b.range->second;
}

void debug_fmt(DebugFmt& f, const ChildEntry& e) { f.record("ChildEntry").field("id", e.id).finish(); }
void debug_fmt(DebugFmt& f, const TreeChildrenCache& c) { f.record("Cache").field("len", c.len).finish(); }

TreeChildrenCache TreeChildrenSpec::children_cache(std::span<const Child<TreeChildrenCache>> children) {
  TreeChildrenCache c;
  if (children.empty()) return c;
  if (!children.front().cache.range || !children.back().cache.range) fault(kUnwrapNone);
  // Children are in key order, so the first one's minimum and the last one's maximum bound them
  // all.
  c.range = std::pair{children.front().cache.range->first, children.back().cache.range->second};
  for (const auto& ch : children) c.len += ch.cache.len;
  return c;
}

// The tree is cloned but leaf_of_ is copied unchanged, which relies on a copied tree keeping the
// same leaf indexes.
OrderedChildren::OrderedChildren(const OrderedChildren& o)
    : array_(o.array_), tree_(o.tree_ ? std::make_unique<BTree<TreeChildrenSpec>>(*o.tree_) : nullptr), leaf_of_(o.leaf_of_) {}

OrderedChildren& OrderedChildren::operator=(const OrderedChildren& o) {
  // The copy is finished before it is moved in, so a throw while copying leaves the target as it
  // was.
  if (this != &o) *this = OrderedChildren(o);
  return *this;
}

void OrderedChildren::convert_to_tree() {
  tree_ = std::make_unique<BTree<TreeChildrenSpec>>();
  // The array is already sorted, so pushing its entries at the end keeps the order without any
  // search.
  for (ChildEntry& e : array_) leaf_of_[e.id] = tree_->push(std::move(e)).leaf;
  array_.clear();
}

void OrderedChildren::insert_sorted(NodePosition key, TreeID id) {
  // Runs before the insertion: with 16 entries present, the 17th already goes into the tree.
  if (!tree_ && array_.size() >= kArrayMax) convert_to_tree();
  auto shared = std::make_shared<const NodePosition>(std::move(key));
  if (!tree_) {
    auto it = std::upper_bound(array_.begin(), array_.end(), *shared,
                               [](const NodePosition& k, const ChildEntry& e) { return k < *e.key; });
    // upper_bound returns the first greater entry, so an equal key could only be the one just
    // before it.
    if (it != array_.begin() && *std::prev(it)->key == *shared) fault("internal error: equal positions in one parent");
    array_.insert(it, ChildEntry{std::move(shared), id});
    return;
  }
  // Removals can empty the tree without turning it back into an array, and the finder faults on a
  // node without children.
  if (tree_->is_empty()) {
    leaf_of_[id] = tree_->push(ChildEntry{std::move(shared), id}).leaf;
    return;
  }
  auto q = tree_->query<ChildKeyFinder>(*shared).first;
  if (!q) fault(kUnwrapNone);
  // Keys are strictly ascending, so if an equal one existed the descent would have ended on its
  // leaf; checking this single entry is enough.
  if (*tree_->get_elem(q->cursor.leaf)->key == *shared) fault("internal error: equal positions in one parent");
  leaf_of_[id] = tree_->insert_at_cursor(q->cursor, ChildEntry{std::move(shared), id}).first.leaf;
}

void OrderedChildren::push_last(NodePosition key, TreeID id) {
  auto shared = std::make_shared<const NodePosition>(std::move(key));
  if (!tree_ && array_.size() >= kArrayMax) convert_to_tree();
  if (!tree_) {
    VORN_ASSERT(array_.empty() || *array_.back().key < *shared);
    array_.push_back(ChildEntry{std::move(shared), id});
    return;
  }
  leaf_of_[id] = tree_->push(ChildEntry{std::move(shared), id}).leaf;
}

void OrderedChildren::remove(TreeID id) {
  if (!tree_) {
    std::erase_if(array_, [&](const ChildEntry& e) { return e.id == id; });
    return;
  }
  auto it = leaf_of_.find(id);
  // An unknown id is ignored here, just as erase_if ignores it in the array form.
  if (it == leaf_of_.end()) return;
  tree_->remove_leaf(it->second);
  leaf_of_.erase(it);
}

std::optional<std::size_t> OrderedChildren::index_of(TreeID id) const {
  if (!tree_) {
    for (std::size_t i = 0; i < array_.size(); ++i)
      if (array_[i].id == id) return i;
    return std::nullopt;
  }
  auto it = leaf_of_.find(id);
  if (it == leaf_of_.end()) return std::nullopt;
  // Adds up the child counts of everything before the leaf, which gives its zero-based index; the
  // leaf itself adds nothing.
  std::size_t before = 0;
  tree_->prefix_cache_before_leaf(
      Cursor{it->second, 0}, [&](const TreeChildrenCache& c) { before += c.len; }, [](const ChildEntry&, std::uint64_t) {});
  return before;
}

std::vector<ChildEntry> OrderedChildren::iter() const {
  if (!tree_) return array_;
  std::vector<ChildEntry> out;
  for (const ChildEntry& e : tree_->iter()) out.push_back(e);
  return out;
}

std::size_t OrderedChildren::size() const { return tree_ ? tree_->root_cache().len : array_.size(); }

// Null when there are no children. The pointer is borrowed from the entry's shared key, so use it
// before changing the set.
const NodePosition* OrderedChildren::last_key() const {
  if (!tree_) return array_.empty() ? nullptr : array_.back().key.get();
  auto l = tree_->last_leaf();
  return l ? tree_->get_elem(*l)->key.get() : nullptr;
}

}  // namespace vorn
