#include "engine/oplog/vorn_dag.h"

#include <iterator>
#include <limits>

#include "engine/common/fault.h"

namespace vorn {

[[gnu::hot]] VornDag::NodeMap::iterator VornDag::node_at_or_before(ID id) {
  // Look-ups mostly come back to a node one of the last two found: a
  // peer's last node as its next change arrives, or the node a walk is in.
  for (const FoundNodes::Entry& e : found_.entries)
    if (e.set && !(id < e.key) && (e.last || id < e.next)) return e.it;
  // A peer's last node holds every id of the peer from its start on.
  for (const FoundNodes::Tail& t : found_.tails)
    if (t.set && t.peer == id.peer && !(id < t.it->first)) return t.it;
  auto next = map_.upper_bound(id);
  if (next == map_.begin()) return map_.end();
  FoundNodes::Entry& e = found_.entries[found_.victim];
  found_.victim ^= 1;
  e.it = std::prev(next);
  e.key = e.it->first;
  e.last = next == map_.end();
  if (!e.last) e.next = next->first;
  e.set = true;
  return e.it;
}

VornDag::NodeMap::iterator VornDag::find_last_node_of(PeerID peer) {
  auto next = map_.upper_bound(ID{peer, std::numeric_limits<Counter>::max()});
  if (next == map_.begin()) return map_.end();
  auto it = std::prev(next);
  if (it->first.peer == peer) note_tail(it);
  return it;
}

void VornDag::note_tail(NodeMap::iterator it) {
  // The peer's own dropped entry goes first, so that two peers keep theirs.
  const PeerID peer = it->first.peer;
  FoundNodes::Tail* slot = nullptr;
  for (FoundNodes::Tail& t : found_.tails)
    if (t.peer == peer) slot = &t;
  if (!slot) {
    slot = &found_.tails[found_.tail_victim];
    found_.tail_victim ^= 1;
  }
  *slot = FoundNodes::Tail{it, peer, true};
}

bool VornDag::below_shallow_root(ID id) const {
  return !shallow_root_vv_.empty() && id.counter >= 0 && id.counter < shallow_root_vv_.get(id.peer);
}

DagNodePtr VornDag::get_node(ID id) {
  ensure_node_loaded(id);
  auto it = node_at_or_before(id);
  if (it != map_.end() && it->second->contains(id)) return it->second;
  if (pending_txn_node_ && pending_txn_node_->peer == id.peer && pending_txn_node_->cnt <= id.counter) {
    if (!pending_txn_node_->contains(id)) fault("asked beyond the pending transaction node");
    return std::make_shared<DagNode>(*pending_txn_node_);
  }
  return nullptr;
}

void VornDag::ensure_node_loaded(ID id) {
  // A DAG built in memory has parsed every node.
  if (unparsed_vv_.empty() || below_shallow_root(id)) return;
  for (;;) {
    Counter end = unparsed_vv_.get(id.peer);
    if (id.counter >= end || end <= 0) return;
    auto nodes = store_.get_dag_nodes_containing(ID{id.peer, end - 1});
    if (!nodes || nodes->empty()) fault("the change store lacks a block the DAG has not parsed");
    load_nodes(*nodes, id.peer);
  }
}

[[gnu::hot]] void VornDag::record_node_change(ID key, const DagNodePtr& previous) {
  if (!recording_ || !rollback_log_) return;
  if (key.counter >= 0 && key.counter >= rollback_log_->start_vv.get(key.peer)) return;
  rollback_log_->saved_nodes.emplace(key, previous);
}

void VornDag::record_node_mark(ID key) {
  if (!recording_ || !rollback_log_) return;
  if (key.counter >= 0 && key.counter >= rollback_log_->start_vv.get(key.peer)) return;
  // A node saved already comes back as it was.
  if (rollback_log_->saved_nodes.count(key)) return;
  rollback_log_->marked_nodes.push_back(key);
}

bool VornDag::record_node_cut(ID key, std::uint64_t len, ID cut_off) {
  if (!recording_ || !rollback_log_) return true;
  if (key.counter >= 0 && key.counter >= rollback_log_->start_vv.get(key.peer)) return true;
  // Nodes parsed during the import come back from their saved copies, and
  // so does a node saved already.
  if (!unparsed_vv_.empty() || (!rollback_log_->saved_nodes.empty() && rollback_log_->saved_nodes.count(key)))
    return false;
  rollback_log_->cut_nodes.push_back({key, len, cut_off});
  return true;
}

void VornDag::record_dep_point(bool added, ID id) {
  if (!recording_ || !rollback_log_) return;
  rollback_log_->dep_point_events.push_back({added, id});
}

void VornDag::insert_node(DagNodePtr node) {
  ID key = node->id_start();
  auto it = map_.find(key);
  record_node_change(key, it == map_.end() ? nullptr : it->second);
  if (it == map_.end()) {
    note_new_key(key);
    map_.emplace(key, std::move(node));
  } else {
    it->second = std::move(node);
  }
}

void VornDag::load_nodes(const std::vector<DagNodePtr>& nodes, PeerID peer) {
  if (nodes.empty()) fault("no nodes to load");
  Counter start = nodes.front()->cnt;
  Counter end = unparsed_vv_.get(peer);
  if (end <= 0 || end > nodes.back()->ctr_end()) fault("loaded nodes do not reach the unparsed end");
  std::vector<ID> other_deps;
  for (const DagNodePtr& src : nodes) {
    if (src->cnt >= end) break;
    DagNodePtr node = src;
    if (node->ctr_end() > end) node = node->slice(0, static_cast<std::uint64_t>(end - node->cnt));
    node->deps.for_each([&](ID d) {
      if (d.peer != peer) other_deps.push_back(d);
    });
    std::vector<std::uint64_t> cuts;
    auto lo = deferred_dep_points_.lower_bound(node->id_start());
    auto hi = deferred_dep_points_.lower_bound(node->id_end());
    std::vector<ID> points(lo, hi);
    for (ID p : points) cuts.push_back(static_cast<std::uint64_t>(p.counter - node->cnt + 1));
    if (cuts.empty()) {
      insert_node(node);
      continue;
    }
    std::uint64_t prev = 0;
    for (std::uint64_t e : cuts) {
      DagNodePtr piece = node->slice(prev, e);
      piece->has_successor = true;
      insert_node(piece);
      prev = e;
    }
    if (prev < node->len) insert_node(node->slice(prev, node->len));
    for (ID p : points) {
      deferred_dep_points_.erase(p);
      record_dep_point(false, p);
    }
  }
  if (start <= 0) {
    unparsed_vv_.erase(peer);
  } else {
    unparsed_vv_.set(peer, start);
  }
  for (ID d : other_deps) mark_dep_point(d);
}

void VornDag::mark_dep_point(ID id) {
  auto it = node_at_or_before(id);
  if (it != map_.end() && it->second->contains(id)) {
    DagNodePtr& node = it->second;
    if (id.counter == node->ctr_end() - 1) {
      if (!node->has_successor) {
        record_node_mark(it->first);
        make_unique_node(node).has_successor = true;
      }
      return;
    }
    DagNodePtr second = node->slice(static_cast<std::uint64_t>(id.counter - node->cnt + 1), node->len);
    const ID cut_off = second->id_start();
    // The piece cut off starts inside the node: its key is new, its place
    // right after the node.
    const auto after = std::next(it);
    if ((after != map_.end() && after->first == cut_off) || !record_node_cut(it->first, node->len, cut_off)) {
      record_node_change(it->first, node);
      make_unique_node(node).len -= second->len;
      insert_node(second);
      return;
    }
    make_unique_node(node).len -= second->len;
    note_new_key(cut_off);
    map_.emplace_hint(after, cut_off, std::move(second));
    return;
  }
  if (below_shallow_root(id)) return;
  if (deferred_dep_points_.insert(id).second) record_dep_point(true, id);
}

std::int64_t VornDag::op_count() const {
  std::uint32_t a = 0, b = 0;
  for (const auto& [p, c] : vv_) a += static_cast<std::uint32_t>(c);
  shallow_root_vv_.for_each([&](PeerID, Counter c) { b += static_cast<std::uint32_t>(c); });
  return static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
}

std::expected<void, VornError> VornDag::init_from_import(const ImportAllInfo& info) {
  if (!vv_.empty()) fault("the DAG is set up from a store only while empty");
  unparsed_vv_ = info.vv;
  vv_ = info.vv;
  frontiers_ = info.frontiers;
  if (info.start_version) {
    // The start version comes with the bytes: a damaged one is refused.
    auto corrupt = [] { return std::unexpected(VornError(VornError::DecodeDataCorruptionError{})); };
    const auto& [svv, sf] = *info.start_version;
    if (sf.size() > 1) return corrupt();
    for (const auto& [peer, start] : svv.map())
      if (start < 0 || start > vv_.get(peer)) return corrupt();
    if (auto one = sf.as_single()) {
      if (one->counter < 0 || svv.get(one->peer) != one->counter || !vv_.includes_id(*one)) return corrupt();
      DagNodePtr node = get_node(*one);
      if (!node || node->id_start() != *one) return corrupt();
      shallow_root_frontiers_deps_ = node->deps;
    }
    shallow_root_frontiers_ = sf;
    shallow_root_vv_ = PersistentVersionVector::from_vv(svv);
  }
  return {};
}

void VornDag::save_rare_state(DagRollbackLog& log, bool rare) {
  log.unparsed_vv = unparsed_vv_;
  log.shallow_root_frontiers = shallow_root_frontiers_;
  log.shallow_root_frontiers_deps = shallow_root_frontiers_deps_;
  log.shallow_root_vv = shallow_root_vv_;
  log.pending_txn_node = pending_txn_node_;
  log.holds_rare = rare;
}

void VornDag::rollback() {
  recording_ = false;
  // Keys are erased and put back below.
  forget_found_nodes();
  if (!rollback_open_) return;
  rollback_open_ = false;
  DagRollbackLog* log = rollback_log_.get();
  // Everything above the starting version goes by span.
  for (const auto& [peer, end] : vv_) {
    Counter start = std::max<Counter>(log->start_vv.get(peer), 0);
    if (end <= start) continue;
    auto lo = map_.lower_bound(ID{peer, start});
    auto hi = map_.lower_bound(ID{peer, end});
    map_.erase(lo, hi);
  }
  for (auto& [key, node] : log->saved_nodes) {
    if (node) {
      map_[key] = node;
    } else {
      map_.erase(key);
    }
  }
  // A node saved after its mark comes back marked: the mark goes after the
  // saved nodes. Before the cuts, which drop the pieces cut off, marked or not.
  for (ID key : log->marked_nodes) {
    auto it = map_.find(key);
    if (it == map_.end()) fault("a marked node is gone at rollback");
    make_unique_node(it->second).has_successor = false;
  }
  for (auto cut = log->cut_nodes.rbegin(); cut != log->cut_nodes.rend(); ++cut) {
    map_.erase(cut->cut_off);
    auto it = map_.find(cut->key);
    if (it == map_.end()) fault("a cut node is gone at rollback");
    make_unique_node(it->second).len = cut->len;
  }
  // A node that began below the starting version but reaches past it was
  // grown by the import: it ends at that version again. After the saved
  // nodes and the cuts, as a node saved or cut after it grew holds the
  // grown length.
  for (const auto& [peer, end] : vv_) {
    const Counter start = log->start_vv.get(peer);
    if (end <= start) continue;
    auto next = map_.lower_bound(ID{peer, start});
    if (next == map_.begin()) continue;
    DagNodePtr& node = std::prev(next)->second;
    if (node->peer == peer && node->ctr_end() > start)
      make_unique_node(node).len = static_cast<std::uint64_t>(start - node->cnt);
  }
  frontiers_ = log->frontiers;
  shallow_root_frontiers_ = log->shallow_root_frontiers;
  shallow_root_frontiers_deps_ = log->shallow_root_frontiers_deps;
  shallow_root_vv_ = log->shallow_root_vv;
  vv_ = log->start_vv;
  // Both empty: begin_rollback copied none, and the map stays as it was.
  if (!unparsed_vv_.empty() || !log->unparsed_vv.empty()) unparsed_vv_ = log->unparsed_vv;
  if (log->start_vv.empty()) deferred_dep_points_.clear();
  for (auto it = log->dep_point_events.rbegin(); it != log->dep_point_events.rend(); ++it) {
    if (it->added) {
      deferred_dep_points_.erase(it->id);
    } else {
      deferred_dep_points_.insert(it->id);
    }
  }
  pending_txn_node_ = log->pending_txn_node;
  // The record waits for the next import, holding nothing of the history.
  log->saved_nodes.clear();
  log->marked_nodes.clear();
  log->cut_nodes.clear();
  log->pending_txn_node.reset();
}

}  // namespace vorn
