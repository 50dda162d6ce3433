/*
 * Defines how siblings are ordered and stored: the position key, the child entry, the rules the
 * B-tree follows for it, and the container that switches from array to tree. Each tree node caches
 * its smallest and largest key and its number of children, which serves both search by key and
 * lookup by index. Keys are immutable and shared, so entries and the ranges above them refer to
 * the same objects without copying the bytes.
 */
#pragma once

#include <compare>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "engine/btree/btree.h"
#include "engine/common/hash.h"
#include "engine/common/id.h"

// Has to stand before the first unordered_map keyed by TreeID, since a specialization must be
// declared before it is used.
template <>
struct std::hash<vorn::TreeID> {
  std::size_t operator()(const vorn::TreeID& id) const {
    // Going through uint32_t stops a negative counter from spreading its sign into the upper half
    // of the peer bits.
    return vorn::hash_mix(id.peer * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(id.counter));
  }
};

namespace vorn {

// A tree node's position: shared immutable bytes ordered byte-wise, a proper
// prefix first.
using FractionalIndex = std::shared_ptr<const kestrane::base::Bytes>;
const FractionalIndex& default_fractional_index();  // the single byte 0x80

// Siblings can share a position, and idlp then separates them; only a match in both counts as a
// duplicate.
struct NodePosition {
  FractionalIndex position;
  IdLp idlp;

  friend std::strong_ordering operator<=>(const NodePosition& a, const NodePosition& b);
  // Defined through the ordering, so a null position and an explicit default one are equal here
  // too.
  friend bool operator==(const NodePosition& a, const NodePosition& b) { return (a <=> b) == 0; }
};

struct ChildEntry {
  std::shared_ptr<const NodePosition> key;
  TreeID id;
};
void debug_fmt(DebugFmt& f, const ChildEntry& e);

struct TreeChildrenCache {
  // Smallest key first, largest second; empty only in the cache of a node without children.
  std::optional<std::pair<std::shared_ptr<const NodePosition>, std::shared_ptr<const NodePosition>>> range;
  std::uint64_t len = 0;
  friend bool operator==(const TreeChildrenCache& a, const TreeChildrenCache& b);
};
void debug_fmt(DebugFmt& f, const TreeChildrenCache& c);

struct NoDiff {};

struct TreeChildrenSpec {
  using Elem = ChildEntry;
  using Cache = TreeChildrenCache;
  using CacheDiff = NoDiff;
  // A minimum or maximum cannot be corrected by adding a difference, so caches are worked out from
  // the children and the diff functions below do nothing.
  static constexpr bool uses_diff = false;

  static std::uint64_t rle_len(const ChildEntry&) { return 1; }
  // A single entry is both ends of its own range.
  static TreeChildrenCache elem_cache(const ChildEntry& e) { return {std::pair{e.key, e.key}, 1}; }
  static bool can_merge(const ChildEntry&, const ChildEntry&) { return false; }
  static void merge(ChildEntry&, ChildEntry&&) { fault(kUnreachable); }
  static void merge_left(ChildEntry&, ChildEntry&&) { fault(kUnreachable); }
  static ChildEntry split(ChildEntry&, std::uint64_t) { fault(kUnreachable); }
  static bool try_insert(ChildEntry&, std::uint64_t, ChildEntry&) { return false; }
  static bool is_removable(const ChildEntry&) { return false; }
  // tree_children_calc_cache
  static TreeChildrenCache children_cache(std::span<const Child<TreeChildrenCache>> children);
  static NoDiff cache_diff(const TreeChildrenCache&, const TreeChildrenCache&) { return {}; }
  static void apply_diff(TreeChildrenCache&, const NoDiff&) {}
  static void merge_diff(NoDiff&, const NoDiff&) {}
  // Every entry has length 1, so offsets in the tree are child indexes.
  static std::uint64_t cache_len(const TreeChildrenCache& c) { return c.len; }
};

// The children of one parent in position order: a sorted array of up to 16,
// a B-tree for good once a 17th arrives.
class OrderedChildren {
 public:
  static constexpr std::size_t kArrayMax = 16;

  OrderedChildren() = default;
  OrderedChildren(const OrderedChildren& o);
  OrderedChildren& operator=(const OrderedChildren& o);
  OrderedChildren(OrderedChildren&&) noexcept = default;
  OrderedChildren& operator=(OrderedChildren&&) noexcept = default;

  void insert_sorted(NodePosition key, TreeID id);
  // The caller guarantees the key sorts after every present one.
  void push_last(NodePosition key, TreeID id);
  void remove(TreeID id);
  std::optional<std::size_t> index_of(TreeID id) const;
  std::vector<ChildEntry> iter() const;
  std::size_t size() const;
  bool is_tree_form() const { return tree_ != nullptr; }
  const NodePosition* last_key() const;

 private:
  void convert_to_tree();
  std::vector<ChildEntry> array_;
  // Null means the array form. Once the tree is set, array_ stays empty and leaf_of_ must hold one
  // leaf for each child.
  std::unique_ptr<BTree<TreeChildrenSpec>> tree_;
  std::unordered_map<TreeID, LeafIndex> leaf_of_;
};

}  // namespace vorn

