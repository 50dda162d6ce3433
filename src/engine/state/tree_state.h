/*
 * Declares the state of a tree container and the records that pass through it. TreeDeltaItem lists
 * go in and change the tree; TreeDiffItem lists come out, with places given as sibling indexes.
 * TreeParent ties the parts together, as the link stored in a node's entry and as the key of the
 * map of child groups. A deleted node stays in both maps under its own kind of parent.
 */
#pragma once

#include <expected>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "engine/common/error.h"
#include "engine/state/raw_op.h"
#include "engine/state/state_records.h"
#include "engine/state/tree_children.h"

namespace vorn {

// Reserved to mean "deleted" where a parent is given as a plain id: TreeParent::of turns it into
// the Deleted kind, so no real node may use it.
inline constexpr TreeID kDeletedTreeRoot{UINT64_MAX, INT32_MAX};

struct TreeParent {
  enum class Kind : std::uint8_t { Node, Root, Deleted, Unexist };
  Kind kind = Kind::Root;
  TreeID node;

  static TreeParent root() { return {Kind::Root, {}}; }
  static TreeParent deleted() { return {Kind::Deleted, {}}; }
  static TreeParent of(TreeID id) { return id == kDeletedTreeRoot ? deleted() : TreeParent{Kind::Node, id}; }
  static TreeParent from_op(const std::optional<TreeID>& p) { return p ? of(*p) : root(); }
  // The id counts only for the Node kind.
  bool operator==(const TreeParent& o) const { return kind == o.kind && (kind != Kind::Node || node == o.node); }
};

// The id is hashed for every kind though equality ignores it outside Node, so Root and Deleted
// keys must keep the empty id that root() and deleted() give them; otherwise equal keys could hash
// apart.
struct TreeParentHash {
  std::size_t operator()(const TreeParent& p) const {
    return std::hash<TreeID>{}(p.node) ^ static_cast<std::size_t>(p.kind) * 0x9E3779B97F4A7C15ULL;
  }
};

// The parent is the direct one: below a deleted node, entries still name their old parents.
struct NodeEntry {
  TreeParent parent;
  FractionalIndex position;  // none after a delete or a diff item without one
  IdFull last_move;
};

struct TreeDeltaItem {
  enum class Action : std::uint8_t { Create, UnCreate, Move, Delete, MoveInDelete };
  TreeID target;
  Action action = Action::Create;
  TreeParent parent;
  FractionalIndex position;
  // Becomes the node's last_move, and so part of its sort key among siblings.
  IdFull last_effective_move_op_id;
};
using TreeInternalDiff = std::vector<TreeDeltaItem>;

// Create fills parent, index and position; Delete fills the two old fields; Move fills all five.
// An unfilled parent reads as Root, so look at the action first.
struct TreeDiffItem {
  enum class Action : std::uint8_t { Create, Move, Delete };
  TreeID target;
  Action action = Action::Create;
  TreeParent parent;
  std::size_t index = 0;
  FractionalIndex position;
  TreeParent old_parent;
  std::size_t old_index = 0;
};
struct TreeDiff {
  std::vector<TreeDiffItem> diff;
};

struct TreeNodeRecord {
  TreeParent parent;
  FractionalIndex position;  // the ordering one: the default where the node has none
  TreeID id;
  // Counted from 0 within the parent's group.
  std::size_t index = 0;
  IdFull last_move;
};

// A tree container: every node, alive or deleted, with its parent and its
// place among its siblings.
class TreeState {
 public:
  explicit TreeState(ContainerIdx idx) : idx_(idx) {}

  ContainerIdx idx() const { return idx_; }
  const std::unordered_map<TreeID, NodeEntry>& nodes() const { return nodes_; }

  // Without the check it returns no error, and the caller answers for the parent being known and
  // no cycle arising.
  std::expected<void, VornTreeError> move_node(TreeID target, TreeParent parent, IdFull last_move,
                                               FractionalIndex position, bool with_check);
  bool is_ancestor_of(TreeID candidate, TreeParent parent) const;
  bool is_alive(TreeID id) const;
  std::optional<std::size_t> index_of(TreeID target) const;

  TreeDiff apply_diff_and_convert(const TreeInternalDiff& diff, const DiffApplyContext& ctx);
  void apply_diff(const TreeInternalDiff& diff, const DiffApplyContext& ctx);
  std::expected<ApplyLocalOpReturn, VornError> apply_local_op(const RawOp& op);
  TreeDiff to_diff() const;
  VornValue get_value() const;
  // Deleted nodes count, so a tree whose nodes were all deleted is not empty.
  bool is_state_empty() const { return nodes_.empty(); }
  std::optional<ChildIndex> get_child_index(const ContainerID& child) const;

  std::vector<TreeNodeRecord> nodes_by_sibling_groups(TreeParent parent) const;
  std::vector<TreeNodeRecord> nodes_breadth_first(TreeParent parent) const;

  // No value bytes; the state bytes of the snapshot.
  void encode_snapshot(kestrane::base::Bytes& out) const;
  static std::expected<TreeState, VornError> decode_snapshot(ContainerIdx idx, const VornValue& value,
                                                             kestrane::base::ByteView state);

 private:
  void remove_from_parent(TreeID target, const TreeParent& parent, bool must_exist);
  VornValue node_value(TreeID id, const TreeParent& parent, std::size_t index, const FractionalIndex& position) const;

  ContainerIdx idx_;
  // A node here is also listed in the group of its parent below, Deleted included; a change to one
  // map needs the matching change to the other.
  std::unordered_map<TreeID, NodeEntry> nodes_;
  std::unordered_map<TreeParent, OrderedChildren, TreeParentHash> children_;
};

// "{counter}@{peer}", the text form of a node id.
std::string tree_id_text(const TreeID& id);

}  // namespace vorn
