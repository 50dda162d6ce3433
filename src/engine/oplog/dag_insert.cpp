#include "engine/common/fault.h"
#include "engine/oplog/vorn_dag.h"
#include "engine/oplog/vorn_dag_insert.h"

// Adding one complete change to the DAG: the version update, the extension
// of the peer's last node, or a new node with its dependency points.

namespace vorn {

void VornDag::handle_new_change(const Change& change, bool from_local) {
  handle_new_change(change, from_local, change.atom_len());
}

void VornDag::add_change_node(const Change& change, std::size_t len, bool from_local) {
  const PeerID peer = change.id.peer;
  if (from_local) {
    if (!pending_txn_node_) fault("a local change without its transaction node");
    pending_txn_node_.reset();
    if (vv_.get(peer) != change.id.counter + static_cast<Counter>(len))
      fault("the transaction did not advance the version");
  }
  auto single = change.deps.as_single();
  if (single && single->peer == peer) {
    // The peer's last nodes may still sit unparsed in the store.
    const Counter unparsed = unparsed_vv_.empty() ? 0 : unparsed_vv_.get(peer);
    if (unparsed > 0) {
      auto c = last_node_of(peer);
      if (c == map_.end() || c->second->peer != peer || c->second->cnt < unparsed) {
        auto nodes = store_.get_last_dag_nodes_of_peer(peer);
        if (!nodes || nodes->empty()) fault("the change store lacks a block the DAG has not parsed");
        load_nodes(*nodes, peer);
      }
    }
    auto it = last_node_of(peer);
    if (it == map_.end() || it->second->peer != peer) fault("no node to extend for a change on its own peer");
    if (!it->second->has_successor) {
      grow_last_node(it->second, change, len);
      return;
    }
  }

  auto node = std::make_shared<DagNode>();
  node->peer = peer;
  node->cnt = change.id.counter;
  node->lamport = change.lamport;
  node->len = len;
  node->deps = change.deps;
  // One search: the key's place is the hint for the new entry.
  const ID key = node->id_start();
  auto existing = map_.lower_bound(key);
  if (existing != map_.end() && existing->first == key) {
    existing->second = std::move(node);
  } else {
    note_new_key(key);
    auto added = map_.emplace_hint(existing, key, std::move(node));
    // Mostly the peer's new last node, which its next change extends.
    if (existing == map_.end() || existing->first.peer != peer) note_tail(added);
  }
  change.deps.for_each([&](ID d) {
    if (d.peer != peer) mark_dep_point(d);
  });
}

DagNodePtr* VornDag::own_tail_for(ID start, Lamport lamport) {
  if (pending_txn_node_ || start.counter <= 0 || vv_.get(start.peer) != start.counter) return nullptr;
  if (frontiers_.as_single() != ID{start.peer, start.counter - 1}) return nullptr;
  auto it = last_node_of(start.peer);
  if (it == map_.end()) return nullptr;
  DagNodePtr& node = it->second;
  // Nodes of the peer not parsed yet are loaded by the general path.
  const Counter unparsed = unparsed_vv_.empty() ? 0 : unparsed_vv_.get(start.peer);
  if (node->peer != start.peer || node->cnt < unparsed || node->has_successor) return nullptr;
  if (node->ctr_end() != start.counter || node->lamport + node->len != lamport) return nullptr;
  return &node;
}

void VornDag::extend_own_tail(DagNodePtr& node, ID start, std::size_t len) {
  const Counter end = start.counter + static_cast<Counter>(len);
  record_node_change(node->id_start(), node);
  make_unique_node(node).len = static_cast<std::uint64_t>(end - node->cnt);
  vv_.set(start.peer, end);
  frontiers_ = Frontiers(ID{start.peer, end - 1});
}

}  // namespace vorn
