/*
 * Holds the state of a list container together with the rules its B-tree follows. ListStateSpec
 * makes each element a leaf of length one, so the counts summed up the tree serve as list
 * positions. ListState uses that tree only for longer lists and hides the choice behind the same
 * methods. Whether tree_ is set decides which form, and which child index, is in use.
 */
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "engine/btree/btree.h"
#include "engine/common/error.h"
#include "engine/delta/list_delta.h"
#include "engine/state/raw_op.h"
#include "engine/state/state_records.h"

namespace vorn {

struct ListElem {
  VornValue value;
  IdFull id;
  friend bool operator==(const ListElem&, const ListElem&) = default;
};
void debug_fmt(DebugFmt& f, const ListElem& e);

// One element per leaf, counted.
struct ListStateSpec {
  using Elem = ListElem;
  using Cache = std::uint64_t;
  using CacheDiff = std::int64_t;
  // Counts change by signed differences passed up the tree, so a parent need not sum all its
  // children again.
  static constexpr bool uses_diff = true;

  static std::uint64_t rle_len(const ListElem&) { return 1; }
  static std::uint64_t elem_cache(const ListElem&) { return 1; }
  // Elements never merge and have length one, so there is nothing to join or split; merge,
  // merge_left and split fault if they are reached.
  static bool can_merge(const ListElem&, const ListElem&) { return false; }
  static void merge(ListElem&, ListElem&&) { fault(kUnreachable); }
  static void merge_left(ListElem&, ListElem&&) { fault(kUnreachable); }
  static ListElem split(ListElem&, std::uint64_t) { fault(kUnreachable); }
  static bool try_insert(ListElem&, std::uint64_t, ListElem&) { return false; }
  static bool is_removable(const ListElem&) { return false; }
  static std::uint64_t children_cache(std::span<const Child<std::uint64_t>> children) {
    std::uint64_t n = 0;
    for (const auto& c : children) n += c.cache;
    return n;
  }
  static std::int64_t cache_diff(const std::uint64_t& now, const std::uint64_t& old) {
    // The unsigned subtraction may wrap, and the cast turns it into a signed step: from 5 down to
    // 3 gives -2. apply_diff adds it back with the same wrapping, so 8 becomes 6.
    return static_cast<std::int64_t>(now - old);
  }
  static void apply_diff(std::uint64_t& c, const std::int64_t& d) { c += static_cast<std::uint64_t>(d); }
  static void merge_diff(std::int64_t& a, const std::int64_t& b) { a += b; }
  static std::uint64_t cache_len(const std::uint64_t& c) { return c; }
};

// A list: its elements in order with the ids that inserted them. Up to 4
// elements in a plain array, more in a B-tree.
class ListState {
 public:
  // Inclusive: four elements still fit the array, and a fifth needs the tree.
  static constexpr std::size_t kSmallMax = 4;

  explicit ListState(ContainerIdx idx) : idx_(idx) {}
  ListState(const ListState& o);
  ListState& operator=(const ListState& o);
  ListState(ListState&&) noexcept = default;
  ListState& operator=(ListState&&) noexcept = default;

  ContainerIdx idx() const { return idx_; }
  // The tree's root count is the total length, so no elements are visited.
  std::size_t len() const { return tree_ ? static_cast<std::size_t>(tree_->root_cache()) : small_.size(); }
  bool is_tree_form() const { return tree_ != nullptr; }
  std::vector<ListElem> elems() const;

  void insert(std::size_t pos, VornValue value, IdFull id);
  void insert_batch(std::size_t pos, std::vector<VornValue> values, IdFull start);
  ListElem delete_at(std::size_t pos);
  // removed may be null when the caller does not need the ids of deleted children.
  void delete_range(std::size_t start, std::size_t end, std::vector<ContainerID>* removed);
  // Whether a diff fits the current length; the document state asks before
  // applying a batch.
  std::expected<void, VornError> check_diff(const ListRawDiff& diff) const;

  ListDelta apply_diff_and_convert(const ListRawDiff& diff, const DiffApplyContext& ctx);
  void apply_diff(const ListRawDiff& diff, const DiffApplyContext& ctx);
  ApplyLocalOpReturn apply_local_op(const RawOp& op);
  ListDelta to_diff(EngineArena& arena) const;
  VornValue get_value() const;
  bool is_state_empty() const { return len() == 0; }
  std::optional<ChildIndex> get_child_index(const ContainerID& child) const;

  // Value bytes, then the peer table and the id table.
  void encode_snapshot(kestrane::base::Bytes& out) const;
  static std::expected<ListState, VornError> decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                             kestrane::base::ByteView state);

 private:
  void to_tree();
  void to_small();
  void rebuild_child_positions();
  template <class F>
  void walk(const ListRawDiff& diff, EngineArena& arena, F&& on_item);

  ContainerIdx idx_;
  // Empty while the tree is in use.
  std::vector<ListElem> small_;
  // Child container to array position, rebuilt after each change to the array; empty in tree form.
  std::unordered_map<ContainerID, std::size_t> child_positions_;
  // Null in array form; its presence alone marks the tree form.
  std::unique_ptr<BTree<ListStateSpec>> tree_;
  // Child container to the leaf that holds it. Leaves are stored instead of positions, since
  // positions shift with every edit before them.
  std::unordered_map<ContainerID, LeafIndex> child_to_leaf_;
};

}  // namespace vorn
