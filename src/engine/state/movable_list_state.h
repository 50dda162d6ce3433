/*
 * Models a movable list as two linked structures: a B-tree of slots in sequence order, and a hash
 * map of elements found by id. A slot names the element sitting on it through pointed_by, while
 * the element records a position id and its current value. The tree caches two lengths at once,
 * the number of slots and the number of visible ones, so a place can be given as a slot index or
 * as a user index. Leaf handles held in a side map lead from an id straight into the tree, so
 * tree, side map and elements have to change together.
 */
#pragma once

#include <expected>
#include <map>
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

// Pairs the largest peer with lamport 0 as the "none yet" id; a new MovableListElement starts with
// it in both value_id and pos.
inline constexpr IdLp kNoIdLp{kPeerIdMax, 0};

// A slot of the sequence; visible while an element sits on it.
struct MovableListItem {
  // While empty, the slot keeps its place in the sequence but adds nothing to the user length.
  std::optional<IdLp> pointed_by;
  IdFull id;
};
void debug_fmt(DebugFmt& f, const MovableListItem& i);

// Three slots of which one has no element give {3, 2}. The fields are signed because the same type
// also serves as CacheDiff, where a length can shrink.
struct MovableListCache {
  std::int32_t include_dead_len = 0;
  std::int32_t user_len = 0;
  friend bool operator==(const MovableListCache&, const MovableListCache&) = default;
};
void debug_fmt(DebugFmt& f, const MovableListCache& c);

struct MovableListSpec {
  using Elem = MovableListItem;
  using Cache = MovableListCache;
  using CacheDiff = MovableListCache;
  static constexpr bool uses_diff = true;

  static std::uint64_t rle_len(const MovableListItem&) { return 1; }
  // Visibility feeds the cache, so setting or clearing pointed_by on a slot in the tree also
  // changes the sums kept above it.
  static MovableListCache elem_cache(const MovableListItem& i) { return {1, i.pointed_by ? 1 : 0}; }
  // Slots are never joined, so a leaf handle stands for exactly one slot. With every length equal
  // to 1 there is nothing to split either, hence the faults below.
  static bool can_merge(const MovableListItem&, const MovableListItem&) { return false; }
  static void merge(MovableListItem&, MovableListItem&&) { fault(kUnreachable); }
  static void merge_left(MovableListItem&, MovableListItem&&) { fault(kUnreachable); }
  static MovableListItem split(MovableListItem&, std::uint64_t) { fault(kUnreachable); }
  static bool try_insert(MovableListItem&, std::uint64_t, MovableListItem&) { return false; }
  // Even a slot without an element answers false: it still counts in include_dead_len and holds
  // its place.
  static bool is_removable(const MovableListItem&) { return false; }
  // Starts at {0, 0} and adds each child as if it were a diff: {2, 1} and {3, 3} give {5, 4}.
  static MovableListCache children_cache(std::span<const Child<MovableListCache>> children) {
    MovableListCache c;
    for (const auto& ch : children) apply_diff(c, ch.cache);
    return c;
  }
  // Taking the element off a visible slot changes {1, 1} to {1, 0}, which gives the diff {0, -1}.
  static MovableListCache cache_diff(const MovableListCache& now, const MovableListCache& old) {
    return {now.include_dead_len - old.include_dead_len, now.user_len - old.user_len};
  }
  static void apply_diff(MovableListCache& c, const MovableListCache& d) {
    c.include_dead_len += d.include_dead_len;
    c.user_len += d.user_len;
  }
  static void merge_diff(MovableListCache& a, const MovableListCache& b) { apply_diff(a, b); }
  // The tree measures itself in slots, dead ones included, so an offset into it is a slot index
  // and not a user index. The cast through 32 bits avoids sign extension.
  static std::uint64_t cache_len(const MovableListCache& c) { return static_cast<std::uint32_t>(c.include_dead_len); }
};

struct MovableListElement {
  VornValue value;
  IdLp value_id = kNoIdLp;
  IdLp pos = kNoIdLp;
};

struct MovableListDiffItem {
  enum class Kind : std::uint8_t { Retain, Insert, Delete };
  Kind kind = Kind::Retain;
  std::uint32_t len = 0;
  std::vector<IdFull> ids;
};

// Both ids can be absent, but value always holds something; value_updated is what tells a new
// value from a default one.
struct ElementDelta {
  std::optional<IdLp> pos;
  VornValue value;
  bool value_updated = false;
  std::optional<IdLp> value_id;
};

// The list items are positional, so their vector order matters. The elements sit in an ordered map
// and are visited in id order however they were added.
struct MovableListInnerDelta {
  std::vector<MovableListDiffItem> list;
  std::map<IdLp, ElementDelta> elements;
};

// A list whose elements can move and be overwritten: slots in order, and
// elements that each sit on one slot.
class MovableListState {
 public:
  explicit MovableListState(ContainerIdx idx) : idx_(idx) {}

  // Carries leaf handles instead of indexes; pos_update_indexes turns them into a pair of optional
  // indexes.
  struct ElemPosUpdate {
    std::optional<LeafIndex> new_leaf;
    std::optional<LeafIndex> old_leaf;
    bool became_visible = false;
  };

  ContainerIdx idx() const { return idx_; }
  // Counts visible slots only, while slot_count counts them all: a root cache of {5, 3} gives a
  // len of 3 and a slot_count of 5.
  std::size_t len() const { return static_cast<std::uint32_t>(list_.root_cache().user_len); }
  std::size_t slot_count() const { return static_cast<std::uint32_t>(list_.root_cache().include_dead_len); }
  const std::unordered_map<IdLp, MovableListElement>& elements() const { return elements_; }
  std::vector<MovableListItem> slots() const;

  void insert_list_item(std::size_t index, IdFull id);
  void push_list_item(IdFull id, std::optional<std::pair<IdLp, MovableListElement>> elem);
  std::optional<VornValue> set_elem_value(IdLp elem, VornValue value, IdLp value_id);
  ElemPosUpdate update_elem_pos(IdLp elem, IdLp new_pos, bool remove_old);
  std::pair<std::optional<std::size_t>, std::optional<std::size_t>> pos_update_indexes(const ElemPosUpdate& u) const;
  std::vector<VornValue> values_in_range(std::size_t start, std::size_t end) const;

  ListDelta apply_diff_and_convert(MovableListInnerDelta diff, const DiffApplyContext& ctx);
  // Does the full conversion and drops the resulting delta, so it costs as much as calling
  // apply_diff_and_convert.
  void apply_diff(MovableListInnerDelta diff, const DiffApplyContext& ctx) { apply_diff_and_convert(std::move(diff), ctx); }
  ApplyLocalOpReturn apply_local_op(const RawOp& op);
  ListDelta to_diff(EngineArena& arena) const;
  VornValue get_value() const;
  // Stricter than len() == 0: a list holding only dead slots has no visible length but still has
  // state to keep.
  bool is_state_empty() const { return list_.is_empty() && elements_.empty(); }
  std::optional<ChildIndex> get_child_index(const ContainerID& child) const;

  void encode_snapshot(kestrane::base::Bytes& out) const;
  static std::expected<MovableListState, VornError> decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                                    kestrane::base::ByteView state);

 private:
  std::size_t user_index_of(LeafIndex leaf) const;
  std::size_t user_index_at(std::size_t list_index) const;
  std::optional<LeafIndex> leaf_at(std::size_t list_index) const;
  void set_pointed(LeafIndex leaf, std::optional<IdLp> by);
  std::vector<MovableListItem> drain(std::size_t start, std::size_t end);

  ContainerIdx idx_;
  BTree<MovableListSpec> list_;
  // These handles point into list_, so an entry is valid only as long as its leaf stays in that
  // tree.
  std::unordered_map<IdLp, LeafIndex> id_to_list_leaf_;
  std::unordered_map<IdLp, MovableListElement> elements_;
  std::unordered_map<ContainerID, IdLp> child_container_to_elem_;
};

}  // namespace vorn
