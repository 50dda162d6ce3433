/*
 * Slicing cuts part of a run into a new node, and merging extends the last node of a list instead
 * of adding one. Both keep counter, lamport and length in step, so an op's lamport stays its
 * node's lamport plus its offset.
 */
#include "engine/oplog/dag_node.h"

#include <limits>

#include "engine/common/fault.h"

namespace vorn {

std::shared_ptr<DagNode> DagNode::slice(std::uint64_t from, std::uint64_t to) const {
  if (from >= to || to > len) fault("dag node slice out of range");
  auto out = std::make_shared<DagNode>();
  out->peer = peer;
  out->cnt = static_cast<Counter>(cnt + static_cast<std::int64_t>(from));
  out->lamport = lamport + static_cast<Lamport>(from);
  out->len = to - from;
  if (from == 0) {
    out->deps = deps;
  } else {
    // Past the start, the piece depends on the op just before it: with `cnt` 10 and `from` 3, that
    // is counter 12.
    std::int64_t d = static_cast<std::int64_t>(cnt) + static_cast<std::int64_t>(from) - 1;
    d = std::min<std::int64_t>(d, std::numeric_limits<Counter>::max());
    out->deps = Frontiers(ID{peer, static_cast<Counter>(d)});
  }
  if (vv) {
    PersistentVersionVector v = *vv;
    // The run's earlier ops now precede the piece, so the peer's end moves up to its start.
    v.insert(peer, out->cnt);
    out->vv = v;
  }
  out->has_successor = to == len ? has_successor : true;
  return out;
}

DagNode& copy_shared_node(DagNodePtr& node) {
  node = std::make_shared<DagNode>(*node);
  return *node;
}

bool push_merging(std::vector<DagNodePtr>& list, DagNodePtr node) {
  if (!list.empty()) {
    DagNodePtr& p = list.back();
    auto dep = node->deps.as_single();
    if (!p->has_successor && p->peer == node->peer && p->ctr_end() == node->cnt && dep && dep->peer == p->peer &&
        p->lamport + p->len == node->lamport) {
      if (dep->counter != p->ctr_end() - 1) return false;
      DagNode& u = make_unique_node(p);
      u.len += node->len;
      u.has_successor = node->has_successor;
      return true;
    }
  }
  list.push_back(std::move(node));
  return true;
}

}  // namespace vorn
