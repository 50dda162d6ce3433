#pragma once

// The DAG's placing of one change, apart from vorn_dag.h so that only the
// op log, whose import and commit place through it, compiles it inline.

#include "engine/common/fault.h"
#include "engine/oplog/vorn_dag.h"

namespace vorn {

inline void VornDag::grow_last_node(DagNodePtr& node, const Change& change, std::size_t len) {
  if (node->ctr_end() != change.id.counter || node->lamport + node->len != change.lamport)
    fault("a change that does not continue its peer's last node");
  // A rollback cuts the node back to the version it started at.
  make_unique_node(node).len = static_cast<std::uint64_t>(change.id.counter - node->cnt) + len;
}

[[gnu::always_inline]] inline void VornDag::handle_new_change(const Change& change, bool from_local, std::size_t len) {
  // A local change mostly depends on another peer's op (one that continues
  // its own node takes own_tail_for instead): all of it out of line.
  if (from_local) {
    add_change_node(change, len, true);
    return;
  }
  const PeerID peer = change.id.peer;
  const ID last = change.id_last_for(len);
  const Counter end = change.id.counter + static_cast<Counter>(len);
  frontiers_.update_on_new_change(last, change.deps);
  if (pending_txn_node_) fault("a remote change while a local transaction is open");
  const bool continues =
      last.counter >= 0 ? vv_.advance(peer, change.id.counter, end) : vv_.get(peer) == change.id.counter;
  if (!continues) fault("a remote change that does not continue its peer's history");
  // Most remote changes continue their peer's last node, every node
  // parsed: that node grows here. Anything else is settled out of line.
  const std::optional<ID> single = change.deps.as_single();
  if (single && single->peer == peer && unparsed_vv_.empty()) {
    auto it = last_node_of(peer);
    if (it != map_.end() && it->second->peer == peer && !it->second->has_successor) {
      grow_last_node(it->second, change, len);
      return;
    }
  }
  add_change_node(change, len, false);
}

}  // namespace vorn
