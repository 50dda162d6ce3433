#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "engine/arena/arena.h"
#include "engine/common/array_vec.h"
#include "engine/common/debug.h"
#include "engine/common/hash.h"

namespace vorn {

// At most 12 children per internal node. Insertion splits a node as soon as
// it reaches 12, so between operations a node holds at most 11; a non-root
// node with fewer than 6 is underfull and is merged or refilled.
inline constexpr std::size_t kMaxChildren = 12;
inline constexpr std::size_t kMinChildren = 6;
// Bulk builds pack this many children a node, leaving room for insertions.
inline constexpr std::size_t kBulkFill = 10;
// Steps of a root-to-leaf path. Eleven levels of nodes of at least six
// children reach far past what u32 leaf slots can number.
inline constexpr std::size_t kMaxPathSteps = 16;

// A node of either kind.
struct ArenaIndex {
  Index index;
  bool leaf = false;

  static ArenaIndex Leaf(Index i) { return {i, true}; }
  static ArenaIndex Internal(Index i) { return {i, false}; }
  bool is_leaf() const { return leaf; }
  bool is_internal() const { return !leaf; }
  Index unwrap_leaf() const {
    if (!leaf) fault("unwrap_leaf on internal node");
    return index;
  }
  Index unwrap_internal() const {
    if (leaf) fault("unwrap_internal on leaf node");
    return index;
  }
  friend bool operator==(const ArenaIndex&, const ArenaIndex&) = default;
};

// The handle of a leaf given to callers.
struct LeafIndex {
  Index index;

  std::uint32_t slot() const { return index.slot; }
  friend bool operator==(const LeafIndex&, const LeafIndex&) = default;
  operator ArenaIndex() const { return ArenaIndex::Leaf(index); }  // NOLINT: a leaf is a node
};

template <class Cache>
struct Child {
  ArenaIndex index;
  Cache cache;
};

template <class Cache>
using ChildList = ArrayVec<Child<Cache>, kMaxChildren>;

template <class Cache>
struct BTreeNode {
  ChildList<Cache> children;
  std::optional<Index> parent;    // none for the root and an unattached node
  std::uint8_t parent_slot = 255;  // position in the parent's children

  bool is_full() const { return children.full(); }
  bool children_are_leaves() const { return !children.empty() && children[0].index.is_leaf(); }
};

template <class Elem>
struct BTreeLeaf {
  Elem elem;
  Index parent;
};

// One step of a path: a node or leaf, and its position in the previous step's
// node (0 for the root).
struct Idx {
  ArenaIndex arena;
  std::uint8_t arr = 0;
  friend bool operator==(const Idx&, const Idx&) = default;
};

// Root first, the located node or leaf last.
using Path = ArrayVec<Idx, kMaxPathSteps>;

// A position inside the tree: a leaf and an offset inside its element, in
// the element's own unit (0 its start, rle_len its end).
struct Cursor {
  LeafIndex leaf;
  std::uint64_t offset = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

struct QueryResult {
  Cursor cursor;
  bool found = false;  // false past the end, or when the finder refused the element
};

// The outcome of cutting a leaf at a cursor.
struct LeafSplit {
  Index parent;                           // the node holding the cursor's leaf now
  std::optional<Cursor> next;             // the leaf starting exactly at the cut, offset 0
  std::optional<LeafIndex> prev_sibling;  // the entry before the cursor's leaf, taken before the cut
  std::size_t insert_at = 0;              // where an element inserted at the cut goes in `parent`
  std::optional<LeafIndex> new_leaf;      // the right part, when the element was cut in two
};

// The saved shape of a drained range, restored when the drain ends.
struct DrainBounds {
  Path start_path;  // the first leaf of the range
  Path end_path;    // the first leaf after it, or the tree's last leaf
  std::optional<ArenaIndex> leaf_before;
  std::optional<ArenaIndex> leaf_after;
};

struct ArenaIndexHash {
  std::size_t operator()(const ArenaIndex& a) const {
    return hash_mix((static_cast<std::uint64_t>(a.index.slot) << 33) ^
                    (static_cast<std::uint64_t>(a.index.generation.value) << 1) ^ (a.leaf ? 1u : 0u));
  }
};

// Per-node cache differences, consumed by BTree::propagate_diff_map.
template <class Diff>
using CacheDiffMap = std::unordered_map<ArenaIndex, Diff, ArenaIndexHash>;

// What an engine structure supplies to instantiate the tree.
template <class S>
concept BTreeSpec = requires(typename S::Elem& e, const typename S::Elem& ce, typename S::Cache& c,
                             const typename S::Cache& cc, typename S::CacheDiff& d,
                             const typename S::CacheDiff& cd, std::span<const Child<typename S::Cache>> children,
                             std::uint64_t offset) {
  { S::rle_len(ce) } -> std::convertible_to<std::uint64_t>;
  { S::elem_cache(ce) } -> std::same_as<typename S::Cache>;
  { S::can_merge(ce, ce) } -> std::same_as<bool>;
  S::merge(e, std::move(e));        // e now covers itself followed by the other
  S::merge_left(e, std::move(e));   // e now covers the other followed by itself
  { S::split(e, offset) } -> std::same_as<typename S::Elem>;  // e keeps [0, offset)
  { S::try_insert(e, offset, e) } -> std::same_as<bool>;      // true: e took the new element
  { S::is_removable(ce) } -> std::same_as<bool>;
  { S::children_cache(children) } -> std::same_as<typename S::Cache>;
  { S::cache_diff(cc, cc) } -> std::same_as<typename S::CacheDiff>;  // new minus old
  S::apply_diff(c, cd);
  S::merge_diff(d, cd);
  { S::uses_diff } -> std::convertible_to<bool>;
  debug_string(ce);
};

// What a tree inserts: its element, or a part of one (a text chunk, not yet
// an alternative of the element) that the tree merges into an element as it
// is and makes an element only for a new leaf.
template <class S, class P>
concept ElemPart = !std::is_reference_v<P> && std::constructible_from<typename S::Elem, P&&> &&
                   requires(typename S::Elem& e, const typename S::Elem& ce, P& p, const P& cp, std::uint64_t offset) {
                     { S::elem_cache(cp) } -> std::same_as<typename S::Cache>;
                     { S::can_merge(ce, cp) } -> std::same_as<bool>;
                     { S::can_merge(cp, ce) } -> std::same_as<bool>;
                     S::merge(e, std::move(p));
                     S::merge_left(e, std::move(p));
                     { S::try_insert(e, offset, p) } -> std::same_as<bool>;
                   };

// Trees searched by one length also supply `cache_len`.
template <class S>
concept LengthSpec = BTreeSpec<S> && requires(const typename S::Cache& c) {
  { S::cache_len(c) } -> std::convertible_to<std::uint64_t>;
};

inline void debug_fmt(DebugFmt& f, const ArenaIndex& a) {
  f.tuple(a.leaf ? "Leaf" : "Internal").field(a.index).finish();
}
inline void debug_fmt(DebugFmt& f, const LeafIndex& l) { f.tuple("LeafIndex").field(l.index).finish(); }
inline void debug_fmt(DebugFmt& f, const Idx& i) { f.record("Idx").field("arena", i.arena).field("arr", i.arr).finish(); }
template <class Cache>
void debug_fmt(DebugFmt& f, const Child<Cache>& c) {
  f.record("Child").field("index", c.index).field("cache", c.cache).finish();
}

}  // namespace vorn
