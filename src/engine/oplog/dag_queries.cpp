/*
 * Answers come from the node that holds an id, found by a look-up that can load nodes on demand. A
 * node's version is worked out from the versions of its deps and kept on the node, so later
 * conversions from frontiers reuse it. The way back, from a version to frontiers, takes the last
 * op of each peer and drops those that another one's history includes. Where history was cut, the
 * shallow root's version and frontiers stand in for what lies below.
 */
#include <algorithm>
#include <array>
#include <span>
#include <queue>
#include <set>
#include <vector>

#include "engine/common/fault.h"
#include "engine/oplog/shallow_start.h"
#include "engine/oplog/vorn_dag.h"

// Version questions asked of the DAG: lamports, node versions, conversions
// between frontiers and version vectors, and the shallow-root rules.

namespace vorn {

std::optional<Lamport> VornDag::get_lamport(ID id) {
  // As get_node finds the node, without taking a share of it or copying
  // the pending transaction's.
  ensure_node_loaded(id);
  const DagNode* node = nullptr;
  if (auto it = node_at_or_before(id); it != map_.end() && it->second->contains(id)) {
    node = it->second.get();
  } else if (pending_txn_node_ && pending_txn_node_->peer == id.peer && pending_txn_node_->cnt <= id.counter) {
    if (!pending_txn_node_->contains(id)) fault("asked beyond the pending transaction node");
    node = &*pending_txn_node_;
  }
  if (!node) return std::nullopt;
  // Lamports rise by one per op within a node: a node at counter 10 with lamport 50 gives counter
  // 13 the lamport 53.
  return node->lamport + static_cast<Lamport>(id.counter - node->cnt);
}

// One more than the greatest lamport in the frontiers: lamports 4 and 9 give 10, and empty
// frontiers give 0. `known` spares the look-up of an id whose lamport the caller has. A single id
// without a node makes the whole answer nullopt.
std::optional<Lamport> VornDag::frontiers_to_next_lamport(const Frontiers& f,
                                                          std::optional<std::pair<ID, Lamport>> known) {
  Lamport result = 0;
  bool missing = false;
  f.for_each([&](ID id) {
    if (missing) return;
    auto lp = known && known->first == id ? std::optional<Lamport>(known->second) : get_lamport(id);
    if (!lp) {
      missing = true;
      return;
    }
    result = std::max(result, *lp + 1);
  });
  if (missing) return std::nullopt;
  return result;
}

// The version of a node's deps, from those deps' nodes (null: below the
// shallow root) in the order of the deps.
PersistentVersionVector VornDag::vv_from_dep_nodes(std::span<const DagNode* const> dep_nodes) const {
  std::optional<PersistentVersionVector> v;
  for (const DagNode* dn : dep_nodes) {
    if (dn) {
      if (!v) {
        v = *dn->vv;
      } else {
        v->extend_to_include_vv(*dn->vv);
      }
      // Counts the dep's node up to its end, so this relies on a dep naming the last op of its
      // node.
      v->insert(dn->peer, dn->ctr_end());
    } else {
      if (!v) v.emplace();
      v->extend_to_include_vv(shallow_root_vv_);
    }
  }
  return v ? std::move(*v) : PersistentVersionVector();
}

// Walks depth first towards the oldest nodes: a node stays on the stack until its deps have
// versions. Gives up with false at a node of more than `kDeps` deps; the versions filled by then
// stay, and the caller's general walk does the rest.
bool VornDag::fill_vv_in_memory(DagNode* start) {
  // Every node parsed and no transaction open: a look-up neither loads nor
  // copies a node, so the nodes can be held by address, in room on the stack.
  // A long run of nodes without versions (walks take theirs from the
  // steps before them) goes on past the room, in `more`.
  constexpr std::size_t kDepth = 32, kDeps = 8;
  std::array<DagNode*, kDepth> stack{start};
  std::vector<DagNode*> more;
  std::size_t depth = 1;
  auto pop = [&] {
    // At depth 33 the pop leaves 32, so the top was in `more`; at depth 32 it leaves 31, and the
    // array slot is simply abandoned.
    if (--depth >= kDepth) more.pop_back();
  };
  std::array<const DagNode*, kDeps> dep_nodes{};
  while (depth > 0) {
    DagNode* top = depth > kDepth ? more.back() : stack[depth - 1];
    // A node reached by two paths can be on the stack twice; the second time it already has its
    // version.
    if (top->vv) {
      pop();
      continue;
    }
    if (top->deps == shallow_root_frontiers_deps_) {
      top->vv = shallow_root_vv_;
      pop();
      continue;
    }
    if (top->deps.size() > kDeps) return false;
    std::size_t n = 0;
    bool pushed = false;
    top->deps.for_each([&](ID id) {
      auto it = node_at_or_before(id);
      DagNode* dn = it != map_.end() && it->second->contains(id) ? it->second.get() : nullptr;
      dep_nodes[n++] = dn;
      if (!dn) {
        // Only an id below the shallow root may lack a node; its null entry brings in the shallow
        // root's version.
        if (!below_shallow_root(id)) fault("a dependency of a node is not in the DAG");
        return;
      }
      if (!dn->vv) {
        pushed = true;
        if (depth < kDepth) {
          stack[depth] = dn;
        } else {
          more.push_back(dn);
        }
        ++depth;
      }
    });
    // The deps gathered so far are dropped here and gathered again when the walk returns to this
    // node.
    if (pushed) continue;
    top->vv = vv_from_dep_nodes(std::span<const DagNode* const>(dep_nodes.data(), n));
    pop();
  }
  return true;
}

// The general walk below holds nodes by shared pointer, since `get_node` can load nodes while it
// runs. The reference returned lives inside `start`, so the caller must keep that node alive.
const PersistentVersionVector& VornDag::ensure_vv_for(const DagNodePtr& start) {
  if (start->vv) return *start->vv;
  if (unparsed_vv_.empty() && !pending_txn_node_ && fill_vv_in_memory(start.get())) return *start->vv;
  std::vector<DagNodePtr> stack{start};
  while (!stack.empty()) {
    DagNodePtr top = stack.back();
    stack.pop_back();
    if (top->vv) continue;
    if (top->deps == shallow_root_frontiers_deps_) {
      top->vv = shallow_root_vv_;
      continue;
    }
    bool pushed = false;
    std::vector<DagNodePtr> dep_nodes;
    top->deps.for_each([&](ID id) {
      DagNodePtr dn = get_node(id);
      dep_nodes.push_back(dn);
      if (!dn) {
        if (!below_shallow_root(id)) fault("a dependency of a node is not in the DAG");
        return;
      }
      if (!dn->vv) {
        // The node goes back once, below all its deps that lack a version, so it is met again
        // after them.
        if (!pushed) stack.push_back(top);
        pushed = true;
        stack.push_back(dn);
      }
    });
    if (pushed) continue;
    std::vector<const DagNode*> deps;
    deps.reserve(dep_nodes.size());
    for (const DagNodePtr& dn : dep_nodes) deps.push_back(dn.get());
    if (!top->vv) top->vv = vv_from_dep_nodes(deps);
  }
  return *start->vv;
}

std::optional<VersionVector> VornDag::get_vv(ID id) {
  DagNodePtr node = get_node(id);
  if (!node) return std::nullopt;
  VersionVector v = VersionVector::from_persistent(ensure_vv_for(node));
  // The node's version stops before its first op, so its own peer is raised to the asked op:
  // counter 12 gives an end of 13.
  v.set(id.peer, id.counter + 1);
  return v;
}

std::optional<VersionVector> VornDag::frontiers_to_vv(const Frontiers& f) {
  if (f == shallow_root_frontiers_deps_) return VersionVector::from_persistent(shallow_root_vv_);
  VersionVector v;
  bool missing = false;
  f.for_each([&](ID id) {
    if (missing) return;
    DagNodePtr node = get_node(id);
    if (!node) {
      missing = true;
      return;
    }
    v.extend_to_include_vv(ensure_vv_for(node));
    v.extend_to_include_last_id(id);
  });
  if (missing) return std::nullopt;
  return v;
}

Frontiers VornDag::vv_to_frontiers(const VersionVector& v) {
  if (v.empty()) return {};
  Frontiers last;
  for (const auto& [peer, end] : v) {
    if (end <= 0) continue;
    // A peer whose end lies within the shallow root's version has no op above it to name. When no
    // peer is left, the shallow root's frontiers are the answer.
    if (shallow_root_vv_.get(peer) >= end && !shallow_root_vv_.empty()) continue;
    last.push(ID{peer, end - 1});
  }
  if (last.empty()) return shallow_root_frontiers_;
  auto shrunk = shrink_frontiers(last);
  if (!shrunk) fault("a version names an operation the DAG does not know");
  return *shrunk;
}

// Drops each id that the history of another includes; an id without a node is returned as the
// error. Candidates go from the greatest lamport down, because an op's ancestors have lower
// lamports: a later candidate can be an ancestor of a kept id, but not the reverse.
std::expected<Frontiers, ID> VornDag::shrink_frontiers(const Frontiers& last_ids) {
  if (last_ids.size() <= 1) return last_ids;
  std::vector<std::pair<ID, Lamport>> cands;
  for (ID id : last_ids.ids()) {
    auto lp = get_lamport(id);
    if (!lp) return std::unexpected(id);
    cands.push_back({id, *lp});
  }
  std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  auto order = [](const DagNodePtr& a, const DagNodePtr& b) {
    if (a->lamport_last() != b->lamport_last()) return a->lamport_last() < b->lamport_last();
    return a->peer < b->peer;
  };
  std::vector<ID> kept;
  for (auto c = cands.rbegin(); c != cands.rend(); ++c) {
    bool ancestor = false;
    for (auto k = kept.rbegin(); k != kept.rend() && !ancestor; ++k) {
      std::priority_queue<DagNodePtr, std::vector<DagNodePtr>, decltype(order)> heap(order);
      std::set<std::pair<PeerID, Counter>> visited;
      DagNodePtr kn = get_node(*k);
      heap.push(kn);
      visited.insert({kn->peer, kn->cnt});
      while (!heap.empty()) {
        DagNodePtr n = heap.top();
        heap.pop();
        if (n->contains(c->first)) {
          ancestor = true;
          break;
        }
        // The heap gives the greatest last lamport first, so no node still to come can hold the
        // candidate: for a candidate at lamport 20, a node ending at 19 stops the search.
        if (n->lamport_last() < c->second) break;
        n->deps.for_each([&](ID d) {
          DagNodePtr dn = get_node(d);
          if (dn && visited.insert({dn->peer, dn->cnt}).second) heap.push(dn);
        });
      }
    }
    if (!ancestor) kept.push_back(c->first);
  }
  return Frontiers::from_ids(kept);
}

bool VornDag::before_root_version(const Frontiers& f, const VersionVector& root) {
  if (shallow_root_vv_.empty()) return false;
  if (f.empty()) return true;
  if (auto v = frontiers_to_vv(f)) {
    auto o = v->partial_cmp(root);
    // Incomparable counts as before, since such a version lacks some op that the root version has.
    return o == VersionOrder::Less || o == VersionOrder::Incomparable;
  }
  // Some id has no node, so the ids themselves decide, and one on the root outweighs one below it.
  bool on_root = false, below = false;
  f.for_each([&](ID id) {
    if (shallow_root_frontiers_.contains(id)) on_root = true;
    if (below_shallow_root(id)) below = true;
  });
  if (on_root) return false;
  return below;
}

// Frontiers equal to this version are not before it; `lacks_shallow_root` asks for the root's own
// ops as well.
bool VornDag::is_before_shallow_root(const Frontiers& f) {
  return before_root_version(f, VersionVector::from_persistent(shallow_root_vv_));
}

bool VornDag::lacks_shallow_root(const Frontiers& f) {
  // The root's state holds the root's own ops.
  return before_root_version(f,
                             start_with_its_ops(VersionVector::from_persistent(shallow_root_vv_), shallow_root_frontiers_));
}

// Frontiers that lack part of the root's state, or that have no version because an id has no node,
// become the root's; others pass unchanged, as do all of them when there is no shallow root.
Frontiers VornDag::clamp_to_shallow_root(Frontiers f) {
  if (shallow_root_vv_.empty()) return f;
  auto v = frontiers_to_vv(f);
  if (!v) return shallow_root_frontiers_;
  auto o =
      v->partial_cmp(start_with_its_ops(VersionVector::from_persistent(shallow_root_vv_), shallow_root_frontiers_));
  if (o == VersionOrder::Less || o == VersionOrder::Incomparable) return shallow_root_frontiers_;
  return f;
}

}  // namespace vorn
