/*
 * Keeps a tree as two maps that change together: a node's entry with its parent, and a parent's
 * ordered group of children. Local operations and diffs both come down to move_node, which takes
 * the target out of its old group and puts it into the new one. A delete is a move under the
 * Deleted parent, so the entry stays; undoing a create erases it. apply_diff_and_convert also
 * reports what changed in the live tree. Reading walks the groups downwards, while the liveness
 * and cycle checks climb the parent links.
 */
#include "engine/state/tree_state.h"

#include <deque>

#include <fmt/format.h>

#include "base/hex.h"

namespace vorn {

namespace {

// The move's id goes in beside the position, so siblings that share a position, such as two that
// fall back to the default, still carry different moves in their keys.
NodePosition tree_key_of(const NodeEntry& e) {
  return NodePosition{e.position ? e.position : default_fractional_index(), e.last_move.idlp()};
}

// The result may refer to the argument itself, so it must not outlive it.
const FractionalIndex& or_default(const FractionalIndex& p) { return p ? p : default_fractional_index(); }

// Derived from the node's id alone, so nothing is stored for it; get_child_index goes the other
// way.
ContainerID tree_meta_of(TreeID id) { return ContainerID::normal(id.peer, id.counter, ContainerType::map()); }

// High half first: the byte 0x8F gives "8F".
std::string hex_upper(const kestrane::base::Bytes& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 15]);
  }
  return out;
}

}  // namespace

std::string tree_id_text(const TreeID& id) { return fmt::format("{}@{}", id.counter, id.peer); }

// Climbs from `parent` towards the root and counts `parent` itself, so a node is refused as its
// own parent. An unknown candidate is answered before the climb.
bool TreeState::is_ancestor_of(TreeID candidate, TreeParent parent) const {
  if (nodes_.empty() || !nodes_.contains(candidate)) return false;
  TreeParent p = parent;
  for (std::size_t steps = 0;; ++steps) {
    switch (p.kind) {
      case TreeParent::Kind::Root:
      case TreeParent::Kind::Deleted:
        return false;
      case TreeParent::Kind::Unexist:
        fault(kUnreachable);
      case TreeParent::Kind::Node: {
        if (p.node == candidate) return true;
        auto it = nodes_.find(p.node);
        if (it == nodes_.end()) fault(kUnwrapNone);
        // Ends a climb that would otherwise run forever on a cycle. Without one, a climb passes a
        // node at most once, so three nodes need steps 0 to 2, below the limit.
        if (it->second.parent == p || steps > nodes_.size()) fault("is_ancestor_of loop");
        p = it->second.parent;
      }
    }
  }
}

// A node under a deleted one keeps its own parent link, so only the climb to the top tells whether
// it is alive. An unknown id faults: callers that may hold one must look it up first.
bool TreeState::is_alive(TreeID id) const {
  TreeParent p = TreeParent::of(id);
  // A chain of n nodes takes n + 1 rounds, the last one seeing Root or Deleted: for two nodes that
  // is steps 0 to 2, within the bound of 3.
  for (std::size_t steps = 0; steps <= nodes_.size() + 1; ++steps) {
    if (p.kind == TreeParent::Kind::Root) return true;
    if (p.kind == TreeParent::Kind::Deleted) return false;
    if (p.kind == TreeParent::Kind::Unexist) fault(kUnreachable);
    auto it = nodes_.find(p.node);
    if (it == nodes_.end()) fault(kUnwrapNone);
    p = it->second.parent;
  }
  fault("is_ancestor_of loop");
}

std::optional<std::size_t> TreeState::index_of(TreeID target) const {
  auto it = nodes_.find(target);
  // Only a node directly under Deleted is turned away here; one deeper in a deleted subtree still
  // gets its place among its siblings, so a result does not prove the node alive.
  if (it == nodes_.end() || it->second.parent.kind == TreeParent::Kind::Deleted) return std::nullopt;
  auto c = children_.find(it->second.parent);
  if (c == children_.end()) return std::nullopt;
  return c->second.index_of(target);
}

void TreeState::remove_from_parent(TreeID target, const TreeParent& parent, bool must_exist) {
  auto c = children_.find(parent);
  if (c == children_.end()) {
    if (must_exist) fault(kUnwrapNone);
    return;
  }
  // A group that becomes empty stays in the map, and readers see it as having no children.
  c->second.remove(target);
}

// Both checks come before the first change, so an error leaves the tree as it was. The target's
// own children are filed under its id and follow it untouched.
std::expected<void, VornTreeError> TreeState::move_node(TreeID target, TreeParent parent, IdFull last_move,
                                                        FractionalIndex position, bool with_check) {
  if (with_check) {
    // Has to come before the cycle check, which faults when it climbs through an unknown node.
    if (parent.kind == TreeParent::Kind::Node && !nodes_.contains(parent.node))
      return std::unexpected(VornTreeError::TreeNodeParentNotFound{parent.node});
    if (is_ancestor_of(target, parent)) return std::unexpected(VornTreeError::CyclicMoveError{});
  }
  // The old entry is what names the old group, so this precedes the overwrite below. It also
  // precedes the insert, or a move within one parent would list the target twice.
  if (auto it = nodes_.find(target); it != nodes_.end()) remove_from_parent(target, it->second.parent, false);
  NodeEntry e{parent, std::move(position), last_move};
  // The key is read from the entry before the next line moves the entry away.
  children_[parent].insert_sorted(tree_key_of(e), target);
  nodes_.insert_or_assign(target, std::move(e));
  return {};
}

// Items take effect one by one, and an index holds for the tree as it stands at that item, so the
// result has to be read in order.
TreeDiff TreeState::apply_diff_and_convert(const TreeInternalDiff& diff, const DiffApplyContext& ctx) {
  TreeDiff out;
  // True only for a node parent in a deleted subtree; the Deleted parent itself is tested apart.
  // The parent must be known by now, or is_alive faults.
  auto parent_deleted = [&](const TreeParent& p) { return p.kind == TreeParent::Kind::Node && !is_alive(p.node); };
  auto index = [&](TreeID t) {
    auto i = index_of(t);
    if (!i) fault(kUnwrapNone);
    return *i;
  };
  using A = TreeDeltaItem::Action;
  using E = TreeDiffItem::Action;
  for (const TreeDeltaItem& item : diff) {
    switch (item.action) {
      case A::Create:
        (void)move_node(item.target, item.parent, item.last_effective_move_op_id, item.position, false);
        // A node created in a deleted subtree enters the state but is not reported.
        if (!parent_deleted(item.parent) && item.parent.kind != TreeParent::Kind::Deleted)
          out.diff.push_back(TreeDiffItem{item.target, E::Create, item.parent, index(item.target), or_default(item.position), {}, 0});
        break;
      case A::UnCreate: {
        auto it = nodes_.find(item.target);
        if (it == nodes_.end()) fault(kUnwrapNone);
        TreeParent old = it->second.parent;
        // The index and the liveness both need the entry, so the report is made before the erase.
        if (is_alive(item.target)) out.diff.push_back(TreeDiffItem{item.target, E::Delete, {}, 0, {}, old, index(item.target)});
        nodes_.erase(it);
        remove_from_parent(item.target, old, old.kind != TreeParent::Kind::Deleted);
        break;
      }
      case A::Move: {
        auto it = nodes_.find(item.target);
        if (it == nodes_.end()) fault(kUnwrapNone);
        // Parent, liveness and index are taken before the move overwrites them. The 0 for a
        // deleted node goes unused, since its return is reported as a Create.
        TreeParent old_parent = it->second.parent;
        bool was_deleted = !is_alive(item.target);
        std::size_t old_index = was_deleted ? 0 : index(item.target);
        if (compares_writers(ctx.mode)) {
          // A refused move leaves the switch: the tree is unchanged and nothing is reported.
          if (!move_node(item.target, item.parent, item.last_effective_move_op_id, item.position, true)) break;
          bool alive = is_alive(item.target);
          // Back from deleted is a Create, alive before and after is a Move, newly deleted is a
          // Delete, and deleted before and after gives no item.
          if (alive && was_deleted) {
            out.diff.push_back(TreeDiffItem{item.target, E::Create, item.parent, index(item.target), or_default(item.position), {}, 0});
          } else if (alive) {
            out.diff.push_back(TreeDiffItem{item.target, E::Move, item.parent, index(item.target), or_default(item.position),
                                            old_parent, old_index});
          } else if (!was_deleted) {
            out.diff.push_back(TreeDiffItem{item.target, E::Delete, {}, 0, {}, old_parent, old_index});
          }
        } else {
          (void)move_node(item.target, item.parent, item.last_effective_move_op_id, item.position, false);
          if (parent_deleted(item.parent) || item.parent.kind == TreeParent::Kind::Deleted) break;
          if (was_deleted) {
            out.diff.push_back(TreeDiffItem{item.target, E::Create, item.parent, index(item.target), or_default(item.position), {}, 0});
          } else {
            out.diff.push_back(TreeDiffItem{item.target, E::Move, item.parent, index(item.target), or_default(item.position),
                                            old_parent, old_index});
          }
        }
        break;
      }
      case A::Delete: {
        auto it = nodes_.find(item.target);
        if (it == nodes_.end()) fault(kUnwrapNone);
        // Reported before the move, while the old parent and index can still be read; a node
        // already in a deleted subtree was out of view.
        if (is_alive(item.target))
          out.diff.push_back(TreeDiffItem{item.target, E::Delete, {}, 0, {}, it->second.parent, index(item.target)});
        (void)move_node(item.target, item.parent, item.last_effective_move_op_id, item.position, false);
        break;
      }
      // The target stays out of view, so only the state changes.
      case A::MoveInDelete:
        (void)move_node(item.target, item.parent, item.last_effective_move_op_id, item.position, false);
        break;
    }
  }
  return out;
}

// Makes state changes without building a report, which spares the index lookups.
void TreeState::apply_diff(const TreeInternalDiff& diff, const DiffApplyContext& ctx) {
  using A = TreeDeltaItem::Action;
  for (const TreeDeltaItem& item : diff) {
    switch (item.action) {
      case A::UnCreate: {
        auto it = nodes_.find(item.target);
        // An unknown target is passed over here, where apply_diff_and_convert faults.
        if (it == nodes_.end()) break;
        TreeParent old = it->second.parent;
        nodes_.erase(it);
        remove_from_parent(item.target, old, old.kind != TreeParent::Kind::Deleted);
        break;
      }
      case A::Delete:
      case A::MoveInDelete:
        (void)move_node(item.target, item.parent, item.last_effective_move_op_id, item.position, false);
        break;
      // The result is dropped: a move refused by the checks leaves the tree as it was, and the
      // next item goes on.
      case A::Create:
      case A::Move:
        (void)move_node(item.target, item.parent, item.last_effective_move_op_id, item.position, compares_writers(ctx.mode));
        break;
    }
  }
}

std::expected<ApplyLocalOpReturn, VornError> TreeState::apply_local_op(const RawOp& op) {
  const auto* t = std::get_if<TreeOp>(&op.content);
  if (!t) fault(kUnreachable);
  IdFull id{op.id.peer, op.lamport, op.id.counter};
  ApplyLocalOpReturn out;
  if (t->kind == TreeOp::Kind::Delete) {
    // Neither check can refuse this, as Deleted is not a node and ends the cycle climb at once.
    auto r = move_node(t->target, TreeParent::deleted(), id, nullptr, true);
    if (!r) return std::unexpected(VornError::TreeError{r.error()});
    out.deleted_containers.push_back(tree_meta_of(t->target));
    return out;
  }
  FractionalIndex pos = t->position;
  // An operation without a parent lands under the root, and one naming kDeletedTreeRoot under
  // Deleted.
  auto r = move_node(t->target, TreeParent::from_op(t->parent), id, std::move(pos), true);
  if (!r) return std::unexpected(VornError::TreeError{r.error()});
  return out;
}

// Breadth first puts a parent before its children and siblings in order, so replaying the items
// finds the parent in place and the index equal to the siblings already created.
TreeDiff TreeState::to_diff() const {
  TreeDiff out;
  for (const TreeNodeRecord& r : nodes_breadth_first(TreeParent::root()))
    out.diff.push_back(TreeDiffItem{r.id, TreeDiffItem::Action::Create, r.parent, r.index, r.position, {}, 0});
  return out;
}

VornValue TreeState::node_value(TreeID id, const TreeParent& parent, std::size_t index, const FractionalIndex& position) const {
  std::vector<VornValue> kids;
  if (auto c = children_.find(TreeParent::of(id)); c != children_.end()) {
    std::size_t i = 0;
    for (const ChildEntry& e : c->second.iter()) kids.push_back(node_value(e.id, TreeParent::of(id), i++, e.key->position));
  }
  std::vector<std::pair<std::string, VornValue>> m;
  m.emplace_back("id", VornValue::from_string(tree_id_text(id)));
  // A top-level node has a null parent.
  m.emplace_back("parent", parent.kind == TreeParent::Kind::Node ? VornValue::from_string(tree_id_text(parent.node)) : VornValue::null());
  m.emplace_back("meta", VornValue::from_container(tree_meta_of(id)));
  m.emplace_back("index", VornValue::from_i64(static_cast<std::int64_t>(index)));
  m.emplace_back("fractional_index", VornValue::from_string(hex_upper(*or_default(position))));
  m.emplace_back("children", VornValue::from_list(std::move(kids)));
  return VornValue::from_map(VornMapValue::from_entries(std::move(m)));
}

VornValue TreeState::get_value() const {
  std::vector<VornValue> out;
  if (auto c = children_.find(TreeParent::root()); c != children_.end()) {
    std::size_t i = 0;
    for (const ChildEntry& e : c->second.iter()) out.push_back(node_value(e.id, TreeParent::root(), i++, e.key->position));
  }
  return VornValue::from_list(std::move(out));
}

std::optional<ChildIndex> TreeState::get_child_index(const ContainerID& child) const {
  if (!child.is_normal()) return std::nullopt;
  TreeID id{child.peer(), child.counter()};
  // The lookup must come first, because is_alive faults on an unknown id.
  if (!nodes_.contains(id) || !is_alive(id)) return std::nullopt;
  return ChildIndex{id};
}

// A parent's children in order, then each child's own group, depth first;
// kept iterative so that a deep tree cannot exhaust the stack.
std::vector<TreeNodeRecord> TreeState::nodes_by_sibling_groups(TreeParent parent) const {
  std::vector<TreeNodeRecord> out;
  struct Frame {
    std::vector<ChildEntry> kids;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // Writes a whole group before any child is expanded. With A and B on top, C under A, E under C
  // and D under B, the order is A, B, C, E, D, where nodes_breadth_first gives A, B, C, D, E.
  auto emit = [&](const TreeParent& p) {
    auto c = children_.find(p);
    if (c == children_.end()) return;
    Frame f{c->second.iter(), 0};
    std::size_t i = 0;
    for (const ChildEntry& e : f.kids) {
      auto n = nodes_.find(e.id);
      if (n == nodes_.end()) fault(kUnwrapNone);
      out.push_back(TreeNodeRecord{p, or_default(e.key->position), e.id, i++, n->second.last_move});
    }
    stack.push_back(std::move(f));
  };
  emit(parent);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.kids.size()) {
      stack.pop_back();
      continue;
    }
    // The id is copied and the cursor advanced first: emit may grow the stack, which leaves `top`
    // dangling.
    TreeID id = top.kids[top.next++].id;
    emit(TreeParent::of(id));
  }
  return out;
}

std::vector<TreeNodeRecord> TreeState::nodes_breadth_first(TreeParent parent) const {
  std::vector<TreeNodeRecord> out;
  // Starting from Deleted lists the deleted nodes and their subtrees.
  std::deque<TreeParent> queue{parent};
  while (!queue.empty()) {
    TreeParent p = queue.front();
    queue.pop_front();
    auto c = children_.find(p);
    if (c == children_.end()) continue;
    std::size_t i = 0;
    for (const ChildEntry& e : c->second.iter()) {
      auto n = nodes_.find(e.id);
      if (n == nodes_.end()) fault(kUnwrapNone);
      out.push_back(TreeNodeRecord{p, or_default(e.key->position), e.id, i++, n->second.last_move});
      queue.push_back(TreeParent::of(e.id));
    }
  }
  return out;
}

}  // namespace vorn
