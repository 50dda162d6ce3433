/*
 * Finds how a tree differs between two versions by building the whole placement of nodes at each
 * one and comparing them node by node. Both placements are replayed from the same recorded move
 * history, each cut off by its version vector. The delta lists creations and moves with parents
 * before children, then nodes unknown to the target with children first, so it can be applied in
 * order.
 */
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "engine/diff/container_calculators.h"
#include "engine/oplog/history_cache.h"
#include "engine/state/tree_state.h"

namespace vorn {

namespace {

struct Placed {
  TreeParent parent;
  FractionalIndex position;
  IdFull last_move;
};
using Placement = std::unordered_map<TreeID, Placed, TreeIdHash>;

// Positions compare by content, not by pointer; a missing position equals only another missing
// one.
bool same_position(const FractionalIndex& a, const FractionalIndex& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Whether `candidate` is `parent` or one of its ancestors.
bool is_ancestor(const Placement& p, TreeID candidate, TreeParent parent) {
  // A chain of distinct nodes cannot be longer than the map, so the step bound ends the climb even
  // if parents formed a loop.
  for (std::size_t steps = 0; parent.kind == TreeParent::Kind::Node && steps <= p.size(); ++steps) {
    if (parent.node == candidate) return true;
    auto it = p.find(parent.node);
    if (it == p.end()) return false;
    parent = it->second.parent;
  }
  return false;
}

// A node is alive only if its chain of parents reaches the root. Ending at the deleted root or at
// a node not placed means it is not, so a child of a deleted node counts as dead though its own
// entry never changed.
bool is_alive(const Placement& p, TreeID id) {
  TreeParent at = TreeParent::of(id);
  for (std::size_t steps = 0; steps <= p.size() + 1; ++steps) {
    if (at.kind == TreeParent::Kind::Root) return true;
    if (at.kind != TreeParent::Kind::Node) return false;
    auto it = p.find(at.node);
    if (it == p.end()) return false;
    at = it->second.parent;
  }
  return false;
}

// The tree of a version: a shallow root's nodes, parents first, then its
// moves in (lamport, peer) order, each skipped when its parent is unknown or
// it would put a node under itself.
Placement place_at(const TreeHistory& h, const VersionVector& vv) {
  Placement p;
  auto place = [&](IdLp idlp, const std::shared_ptr<const TreeOp>& op, Counter counter) {
    // The vector holds the counter after the last one included: at 5, ops 0 to 4 take part and op
    // 5 does not.
    if (counter >= vv.get(idlp.peer)) return;
    TreeParent parent = op->kind == TreeOp::Kind::Delete ? TreeParent::deleted() : TreeParent::from_op(op->parent);
    // The ancestor test starts at the parent itself, so this also refuses a node as its own
    // parent. A refused move leaves the node's earlier place standing.
    if (parent.kind == TreeParent::Kind::Node && (!p.contains(parent.node) || is_ancestor(p, op->target, parent)))
      return;
    FractionalIndex pos = op->kind == TreeOp::Kind::Delete ? nullptr : op->position;
    p.insert_or_assign(op->target, Placed{parent, std::move(pos), IdFull{idlp.peer, idlp.lamport, counter}});
  };
  // Does two jobs: it drops repeats among the root nodes and keeps the second loop from replaying
  // an op already placed here, which could undo a later move.
  std::unordered_set<IdLp> at_root;
  for (IdLp idlp : h.root_nodes) {
    auto it = h.ops.find(idlp);
    if (it == h.ops.end() || !at_root.insert(idlp).second) continue;
    place(idlp, it->second.first, it->second.second);
  }
  for (const auto& [idlp, entry] : h.ops)
    if (!at_root.contains(idlp)) place(idlp, entry.first, entry.second);
  return p;
}

// Parents before children: breadth first from the root, then from the
// deleted root.
std::vector<TreeID> parents_first(const Placement& p) {
  std::unordered_map<TreeParent, std::vector<TreeID>, TreeParentHash> kids;
  for (const auto& [id, e] : p) kids[e.parent].push_back(id);
  // Siblings are sorted by id because the map they come from has no fixed order.
  for (auto& [parent, list] : kids) std::sort(list.begin(), list.end());
  std::vector<TreeID> out;
  std::deque<TreeParent> queue{TreeParent::root(), TreeParent::deleted()};
  while (!queue.empty()) {
    TreeParent at = queue.front();
    queue.pop_front();
    auto it = kids.find(at);
    if (it == kids.end()) continue;
    for (TreeID id : it->second) {
      out.push_back(id);
      queue.push_back(TreeParent::of(id));
    }
  }
  return out;
}

}  // namespace

std::expected<InternalDiff, VornError> tree_diff(OpLog& log, ContainerIdx idx, const DiffVersions& v) {
  Placement before, after;
  {
    // The lock is needed only while the placements are built, as they hold their own entries. A
    // container with no history leaves both empty, and so the delta too.
    auto cache = log.history_cache().lock();
    cache->ensure_for_importing();
    auto& all = *cache->for_importing();
    auto h = all.find(idx);
    if (h != all.end()) {
      before = place_at(h->second, v.from);
      after = place_at(h->second, v.to);
    }
  }
  using A = TreeDeltaItem::Action;
  TreeInternalDiff out;
  for (TreeID id : parents_first(after)) {
    const Placed& now = after.at(id);
    auto was = before.find(id);
    A action = A::Create;
    if (was != before.end()) {
      // The last move counts as well: a node put back in the same spot by another op is still
      // reported. A node whose ancestor alone moved is skipped here.
      if (was->second.parent == now.parent && same_position(was->second.position, now.position) &&
          was->second.last_move == now.last_move)
        continue;
      bool alive_now = is_alive(after, id);
      if (alive_now) {
        action = A::Move;
      } else {
        // Delete is for a node that was alive before; one that was already dead and changed place
        // among the deleted is MoveInDelete.
        action = is_alive(before, id) ? A::Delete : A::MoveInDelete;
      }
    }
    out.push_back(TreeDeltaItem{id, action, now.parent, now.position, now.last_move});
  }
  // Nodes the target does not know, children before their parents.
  std::vector<TreeID> gone = parents_first(before);
  for (auto it = gone.rbegin(); it != gone.rend(); ++it)
    if (!after.contains(*it)) out.push_back(TreeDeltaItem{*it, A::UnCreate, TreeParent::root(), nullptr, IdFull{}});
  return InternalDiff(std::move(out));
}

}  // namespace vorn
