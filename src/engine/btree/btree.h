#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/arena/arena.h"
#include "engine/btree/btree_types.h"
#include "engine/common/fault.h"

namespace vorn {

// What BTree::update_leaf's function reports: whether it changed the
// element, and up to two elements to place right after it.
template <class Elem>
struct LeafUpdate {
  bool changed = false;
  std::optional<Elem> first;
  std::optional<Elem> second;
};

// Leaves created (or grown) by one update: at most two.
using NewLeaves = ArrayVec<LeafIndex, 2>;

// An item of a range iteration: a leaf and the part of its element inside
// the range, from `start` (0 when absent) to `end` (rle_len when absent).
template <class Elem>
struct CoveredLeaf {
  LeafIndex leaf;
  const Elem* elem;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
};

// The engine's one ordered container: a balanced tree whose leaves each hold
// one run-length element and whose internal nodes cache, per child, an
// aggregate of everything below it. Nodes and leaves live in two generational
// arenas and are named by index, never by address. Every sequence structure
// of the engine is an instantiation over a BTreeSpec.
//
// Faults (broken invariants) abandon the operation; a caller's stale
// LeafIndex is no fault where an operation is documented to answer none.
template <BTreeSpec S>
class BTree {
 public:
  using Elem = typename S::Elem;
  using Cache = typename S::Cache;
  using Diff = typename S::CacheDiff;
  using Node = BTreeNode<Cache>;
  using Leaf = BTreeLeaf<Elem>;
  using ChildT = Child<Cache>;
  using Children = ChildList<Cache>;

  class Iter;
  class RangeIter;
  class RangeCover;
  class Drain;

  BTree() : root_(nodes_.insert(Node{})), tree_cache_() {}
  // One leaf per element, in order, without merging neighbours.
  static BTree from_elems(std::vector<Elem> elems);

  // ---- structure and element access
  bool is_empty() const { return nodes_.live(root_).children.empty(); }
  const Cache& root_cache() const { return tree_cache_; }
  Index root() const { return root_; }
  const Arena<Node>& nodes() const { return nodes_; }
  const Arena<Leaf>& leaves() const { return leaves_; }
  const Elem* get_elem(LeafIndex l) const {
    const Leaf* x = leaves_.get(l.index);
    return x ? &x->elem : nullptr;
  }
  // Changing an element in place leaves its caches stale until the caller
  // refreshes them (propagate_leaf_cache or a CacheDiffMap).
  Elem* get_elem_mut(LeafIndex l) {
    Leaf* x = leaves_.get(l.index);
    return x ? &x->elem : nullptr;
  }
  // Bytes held by both arenas.
  std::size_t heap_bytes() const { return nodes_.heap_bytes() + leaves_.heap_bytes(); }
  // Releases a node or leaf and everything below it; the parent's entry and
  // the caches are the caller's to fix.
  void purge_subtree(ArenaIndex top);

  // ---- queries and positions
  template <class F>
  std::pair<std::optional<QueryResult>, F> query(const typename F::Arg& arg) const;
  auto query_by_len(std::uint64_t pos) const;
  // Hands on_cache the cache of everything before the cursor's leaf, level by
  // level from the root, then on_elem the leaf's element and the offset.
  template <class C, class E>
  void prefix_cache_before_leaf(Cursor cursor, C&& on_cache, E&& on_elem) const;
  // An absent leaf stands for the place after the last leaf.
  std::strong_ordering compare_leaf_order(std::optional<LeafIndex> a, std::optional<LeafIndex> b) const;
  std::optional<LeafIndex> first_leaf() const { return edge_leaf(false); }
  std::optional<LeafIndex> last_leaf() const { return edge_leaf(true); }
  std::optional<Cursor> end_cursor() const;

  // ---- cache propagation and bulk building
  void propagate_leaf_cache(ArenaIndex start, bool allow_diff, std::optional<Diff> diff);
  void apply_diff_upward(Index node, const Diff& d);
  void propagate_diff_map(CacheDiffMap<Diff> map);
  // Leaves' elements changed in place by additive differences: each entry
  // takes its own, with no map of pending levels, and a run of leaves under
  // one parent takes the levels above once, with their sum.
  void apply_leaf_diffs(std::span<const std::pair<LeafIndex, Diff>> diffs);
  // Lets f(Elem&) -> std::optional<Diff> change one leaf's element in place
  // by an additive difference (none: unchanged), the leaf looked up once.
  // False, calling nothing, for a leaf that is not live.
  template <class F>
  bool change_in_place(LeafIndex l, F&& f) {
    Leaf* x = leaves_.get(l.index);
    if (!x) return false;
    const std::optional<Diff> d = f(x->elem);
    if (!d) return false;
    Node& p = nodes_.live(x->parent);
    S::apply_diff(p.children[leaf_position(p, l.index)].cache, *d);
    apply_diff_above(p, *d);
    return true;
  }
  // A balanced subtree of the elements (at least one), in order; returns its
  // top node, which has no parent yet.
  ArenaIndex build_subtree(std::vector<Elem> elems);
  static void remove_child_range(Children& children, std::size_t a, std::size_t b) { children.erase(a, b); }

  // ---- node splitting and navigation
  void split_node(Index node);
  void collapse_root();
  void renumber_child_slots(Index node, std::size_t from);
  void retain_live_children(Index node);
  Path path_of_node(ArenaIndex target) const;
  std::optional<ArenaIndex> next_same_level_node(ArenaIndex a) const;
  std::optional<ArenaIndex> prev_same_level_node(ArenaIndex a) const;

  // ---- insertion
  LeafSplit split_leaf(Cursor cursor);
  // Offers the element to the one at the cursor (taken inside, or merged at
  // its front or end) before creating a leaf. Returns where the new content
  // starts and, after a cut, the leaf of the right part.
  template <class E = Elem>
    requires ElemPart<S, E>
  std::pair<Cursor, std::optional<LeafIndex>> insert_at_cursor(Cursor cursor, E&& elem);
  template <class F>
  Cursor insert(const typename F::Arg& arg, Elem elem);
  Cursor push(Elem elem);

  // ---- removal and rebalancing
  // None, changing nothing, for a leaf that is not live.
  std::optional<Elem> remove_leaf(LeafIndex leaf);
  void remove_empty_node(Index node);
  std::optional<ArenaIndex> merge_with_sibling(ArenaIndex node);
  void rebalance_upward(ArenaIndex node);

  // ---- iteration and drain
  Iter iter() const { return Iter(*this); }
  bool next_sibling(Path& path, std::size_t n) const;
  RangeCover iter_range(Cursor start, Cursor end) const;
  RangeCover iter_range_from_leaf(Cursor start) const;
  // Removes the finder's positions [start, end); the drain yields them by
  // value and, when it ends (consumed or not), removes the whole range.
  template <class F>
  Drain drain(const typename F::Arg& start, const typename F::Arg& end);
  Drain drain_by_len(std::uint64_t start, std::uint64_t end);
  void rebalance_path(ArenaIndex node);
  // Descends from the root into each entry that enter(Cache&) accepts (it
  // may change that entry's cache), handing each reached leaf's element to
  // on_leaf. The tree's cache is then recomputed from the root's entries.
  template <class E, class L>
  void descend_mut(E&& enter, L&& on_leaf);

  // ---- leaf update and batch insertion
  // f(Elem&) -> LeafUpdate<Elem>. Returns the leaves that now hold the new
  // elements (a new leaf each, or the next leaf when one merged into it), so
  // that indexes pointing at leaves can follow them.
  template <class F>
  NewLeaves update_leaf(LeafIndex leaf, F&& f);
  void insert_many_at_cursor(std::optional<Cursor> cursor, std::vector<Elem> elems);
  static void merge_adjacent_elements(std::vector<Elem>& elems);

  // ---- range updates: f(Elem&) -> std::optional<Diff>, the change of the
  // element's cache (none when it did not change).
  // Returns the leaves the cuts at both ends created, end cut first.
  template <class F>
  NewLeaves update_cursor_range(Cursor start, Cursor end, F&& f);
  template <class F>
  NewLeaves update_range(std::uint64_t start, std::uint64_t end, F&& f);

 private:
  // Always inline: every step of a walk looks a node up, and the call cost
  // more than the look-up.
  [[gnu::always_inline]] const Node& node(Index i) const {
    const Node* n = nodes_.get(i);
    if (!n) fault(kUnwrapNone);
    return *n;
  }
  [[gnu::always_inline]] Node& node_mut(Index i) {
    Node* n = nodes_.get(i);
    if (!n) fault(kUnwrapNone);
    return *n;
  }
  [[gnu::always_inline]] const Leaf& leaf(Index i) const {
    const Leaf* l = leaves_.get(i);
    if (!l) fault(kUnwrapNone);
    return *l;
  }
  [[gnu::always_inline]] Leaf& leaf_mut(Index i) {
    Leaf* l = leaves_.get(i);
    if (!l) fault(kUnwrapNone);
    return *l;
  }
  // A leaf stores no position: its parent's entries are scanned, after a
  // look at the slot the last change found a leaf at (typing stays in one
  // leaf). Only changes move the hint, so reads may run side by side.
  std::size_t leaf_position(const Node& parent, Index leaf) const {
    if (is_leaf_at(parent, leaf_slot_hint_, leaf)) return leaf_slot_hint_;
    // The slot tells the entries apart; the rest only confirms the match.
    const ChildT* c = parent.children.begin();
    for (std::size_t k = 0, n = parent.children.size(); k < n; ++k)
      if (c[k].index.index.slot == leaf.slot && c[k].index.leaf && c[k].index.index == leaf) return k;
    fault(kUnwrapNone);
  }
  // update_leaf's cut into a parent with room, in one climb.
  std::optional<NewLeaves> place_cut_in_room(LeafIndex l, LeafUpdate<Elem>& u, const Cache& before);
  std::size_t leaf_position(const Node& parent, Index leaf) {
    const std::size_t k = std::as_const(*this).leaf_position(parent, leaf);
    leaf_slot_hint_ = static_cast<std::uint8_t>(k);
    return k;
  }
  static bool is_leaf_at(const Node& parent, std::size_t k, Index leaf) {
    if (k >= parent.children.size()) return false;
    const ArenaIndex& c = parent.children[k].index;
    return c.leaf && c.index == leaf;
  }
  Cache children_cache_of(Index n) const { return S::children_cache(node(n).children.span()); }
  // The change of an element's cache from `old`, for trees that carry
  // differences.
  static std::optional<Diff> elem_change(const Elem& e, const Cache& old) {
    if constexpr (S::uses_diff) return S::cache_diff(S::elem_cache(e), old);
    return std::nullopt;
  }
  // A tree whose caches add up when elements merge says so with
  // `merge_adds_cache`: an element taken into a leaf (merged or by
  // try_insert) then changes the leaf's cache by the element's own, and the
  // leaf's cache is not worked out again.
  static constexpr bool kMergeAddsCache = requires { requires S::merge_adds_cache; };
  template <class E>
  static std::optional<Diff> new_elem_diff(const E& e) {
    if constexpr (S::uses_diff) return S::cache_diff(S::elem_cache(e), Cache{});
    return std::nullopt;
  }
  // Points every entry of the node at it as their parent.
  void adopt_children(Index n);
  std::optional<LeafIndex> edge_leaf(bool last) const;
  // The parent of a node or leaf and its position there; none for the root.
  std::optional<std::pair<Index, std::size_t>> place_in_parent(ArenaIndex a) const;
  // The neighbour at the same depth, one step forward or back.
  std::optional<ArenaIndex> same_level_node(ArenaIndex a, bool forward) const;
  // The entries of every level above the node, and the tree's cache, take
  // the difference.
  void apply_diff_above(const Node& n, const Diff& d);
  void split_root(Cache lower_cache, ChildT upper);
  // Unlinks a leaf whose element was taken (range updates): entry, arena,
  // caches, then the same emptying and rebalancing rules as remove_leaf.
  std::optional<Elem> unlink_leaf(LeafIndex leaf);
  void replace_root_with(Index top);
  void finish_drain(DrainBounds bounds);

  Arena<Node> nodes_;
  Arena<Leaf> leaves_;
  Index root_;
  Cache tree_cache_;
  std::uint8_t leaf_slot_hint_ = 0;
};

}  // namespace vorn

#include "engine/btree/btree_build.h"
#include "engine/btree/btree_query.h"
#include "engine/btree/btree_propagate.h"
#include "engine/btree/btree_navigate.h"
#include "engine/btree/btree_insert.h"
#include "engine/btree/btree_remove.h"
#include "engine/btree/btree_iter.h"
#include "engine/btree/btree_drain.h"
#include "engine/btree/btree_update.h"
