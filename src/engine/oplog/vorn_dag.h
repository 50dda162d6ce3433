#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/change/change.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/dag_node.h"
#include "engine/oplog/node_span.h"
#include "engine/state/state_records.h"
#include "engine/version/frontiers.h"
#include "engine/version/version_vector.h"

namespace vorn {

// What a rollback of an import puts back into the DAG.
struct DagRollbackLog {
  Frontiers frontiers;
  VersionVector start_vv;
  VersionVector unparsed_vv;
  Frontiers shallow_root_frontiers;
  Frontiers shallow_root_frontiers_deps;
  PersistentVersionVector shallow_root_vv;
  std::optional<DagNode> pending_txn_node;
  // Whether the five above were copied last: while not, they hold nothing,
  // and a DAG that holds none of them copies nothing.
  bool holds_rare = false;
  // The value under a key before its first change; null: no node there.
  std::map<ID, DagNodePtr> saved_nodes;
  // Nodes the import found and only marked as followed by a dep point:
  // their mark is taken off again, no copy of the node kept.
  std::vector<ID> marked_nodes;
  // Nodes the import found and cut at a dep point, in order: the node's
  // length before the cut and the key of the piece cut off, which joins it
  // again, newest first. No copy of the node kept.
  struct NodeCut {
    ID key;
    std::uint64_t len = 0;
    ID cut_off;
  };
  std::vector<NodeCut> cut_nodes;
  struct DepPointEvent {
    bool added = true;
    ID id;
  };
  std::vector<DepPointEvent> dep_point_events;
};

// The causal graph of every known change: per peer, runs of consecutive
// operations as nodes, each knowing what its first operation depends on.
// Nodes of a store opened from bytes are parsed lazily, newest first.
// Reached only through the op log, under its owner's lock.
class VornDag {
 public:
  explicit VornDag(ChangeStore store) : store_(std::move(store)) {}

  const Frontiers& frontiers() const { return frontiers_; }
  const VersionVector& vv() const { return vv_; }
  const Frontiers& shallow_root_frontiers() const { return shallow_root_frontiers_; }
  const PersistentVersionVector& shallow_root_vv() const { return shallow_root_vv_; }
  std::optional<DagNode>& pending_txn_node() { return pending_txn_node_; }
  VersionVector& vv_mut() { return vv_; }
  Frontiers& frontiers_mut() { return frontiers_; }

  DagNodePtr get_node(ID id);
  void ensure_node_loaded(ID id);
  void load_nodes(const std::vector<DagNodePtr>& nodes, PeerID peer);
  std::int64_t op_count() const;
  // The parsed nodes, in id order (for checks and tests).
  const std::map<ID, DagNodePtr>& nodes() const { return map_; }
  const std::set<ID>& deferred_dep_points() const { return deferred_dep_points_; }

  // Sets up a DAG, still empty, over a store imported whole.
  // A start version that does not fit the stored history is refused.
  std::expected<void, VornError> init_from_import(const ImportAllInfo& info);

  // Queries.
  std::optional<Lamport> get_lamport(ID id);
  // `known`, when given, is an id whose lamport the caller holds already.
  std::optional<Lamport> frontiers_to_next_lamport(const Frontiers& f,
                                                   std::optional<std::pair<ID, Lamport>> known = std::nullopt);
  // The node's version, worked out once; held by the node.
  const PersistentVersionVector& ensure_vv_for(const DagNodePtr& node);
  std::optional<VersionVector> get_vv(ID id);
  std::optional<VersionVector> frontiers_to_vv(const Frontiers& f);
  Frontiers vv_to_frontiers(const VersionVector& v);
  // The candidates that are no ancestor of another; the first candidate
  // whose lamport is unknown as the error.
  std::expected<Frontiers, ID> shrink_frontiers(const Frontiers& last_ids);
  // Before the shallow root's version vector (which leaves the root's own
  // ops out): what an op that depends on `f` cannot be built on.
  bool is_before_shallow_root(const Frontiers& f);
  // Without the whole root, its own ops included: a version the root's
  // state cannot be moved to.
  bool lacks_shallow_root(const Frontiers& f);
  Frontiers clamp_to_shallow_root(Frontiers f);

  // Common ancestors. Every id of both inputs must be in the DAG.
  std::pair<Frontiers, DiffMode> find_common_ancestor(const Frontiers& from, const Frontiers& to);
  // The latest single id where every backward path of both has merged.
  Frontiers find_single_common_ancestor(const Frontiers& from, const Frontiers& to);
  bool frontiers_include_all(const Frontiers& f, const std::unordered_set<ID>& ids);
  // On the edge of history the DAG does not hold (a shallow history).
  bool borders_missing_history(ID id);
  // For each id, its node cut at it; none once one id is not in the DAG.
  std::optional<std::vector<NodeSpan>> node_spans(const Frontiers& f);
  // The spans of the span's deps, and of the peer's previous op when no dep
  // span holds it; none when a dep is not in the DAG.
  std::optional<std::vector<NodeSpan>> dep_spans(const NodeSpan& span);
  // Reduces a frontiers to the common ancestors of its heads, for trimmed
  // exports; a style start is never separated from the op after it.
  Frontiers common_ancestor_frontiers(Frontiers f);

  // Adds one complete change: local (its transaction advanced the version)
  // or remote (its deps are all known and it continues its peer's history).
  void handle_new_change(const Change& change, bool from_local);
  // The same for a change whose atom length the caller has at hand
  // (vorn_dag_insert.h).
  inline void handle_new_change(const Change& change, bool from_local, std::size_t len);
  // The same for a local change that continues its peer's last node, that
  // node's last op being the whole frontiers: the node, or null when
  // handle_new_change must add the change. Nothing changes until
  // extend_own_tail grows the node by the change's length.
  DagNodePtr* own_tail_for(ID start, Lamport lamport);
  void extend_own_tail(DagNodePtr& node, ID start, std::size_t len);

  // Import rollback recording (begin_rollback in vorn_dag_rollback.h).
  inline void begin_rollback();
  // Inline: every import ends its record so.
  void discard_rollback() {
    recording_ = false;
    if (!rollback_open_) return;
    rollback_open_ = false;
    // What it holds of the history goes now; the record waits for the next.
    // A one-change import mostly saved no node.
    DagRollbackLog& log = *rollback_log_;
    if (!log.saved_nodes.empty()) log.saved_nodes.clear();
    log.marked_nodes.clear();
    log.cut_nodes.clear();
    log.pending_txn_node.reset();
  }
  void rollback();
  bool recording() const { return recording_; }
  // The version the recorded import started at; null when none records.
  const VersionVector* rollback_start_vv() const { return rollback_open_ ? &rollback_log_->start_vv : nullptr; }

 private:
  using NodeMap = std::map<ID, DagNodePtr>;
  NodeMap::iterator node_at_or_before(ID id);
  // node_at_or_before the peer's largest counter: the peer's last node, or
  // the one before where it would be.
  NodeMap::iterator last_node_of(PeerID peer) {
    for (const FoundNodes::Tail& t : found_.tails)
      if (t.set && t.peer == peer) return t.it;
    return find_last_node_of(peer);
  }
  NodeMap::iterator find_last_node_of(PeerID peer);
  // Holds `it`, its peer's last node, for last_node_of.
  void note_tail(NodeMap::iterator it);
  // handle_new_change of a local change, and past the version's update of
  // a remote one that does not just grow its peer's last parsed node.
  void add_change_node(const Change& change, std::size_t len, bool from_local);
  // Grows `node`, its peer's last, by the change that continues it
  // (vorn_dag_insert.h).
  static inline void grow_last_node(DagNodePtr& node, const Change& change, std::size_t len);
  PersistentVersionVector vv_from_dep_nodes(std::span<const DagNode* const> dep_nodes) const;
  // ensure_vv_for without shares of the nodes, for a DAG with every node
  // parsed and no transaction open; false, with part done, when a node has
  // too many deps for its room.
  bool fill_vv_in_memory(DagNode* start);
  // The shallow history's and open transaction's part of a record, which
  // a history built in memory mostly lacks.
  void save_rare_state(DagRollbackLog& log, bool rare);
  void mark_dep_point(ID id);
  void record_node_change(ID key, const DagNodePtr& previous);
  // Before a node the import found is marked as having a successor, once.
  void record_node_mark(ID key);
  // Before a node the import found is cut at a dep point: false when the
  // node has to be saved whole instead (see record_node_change).
  bool record_node_cut(ID key, std::uint64_t len, ID cut_off);
  void record_dep_point(bool added, ID id);
  void insert_node(DagNodePtr node);
  bool below_shallow_root(ID id) const;
  bool before_root_version(const Frontiers& f, const VersionVector& root);
  std::optional<NodeSpan> span_at(ID id);
  bool attached_to(const Frontiers& from, const Frontiers& to);
  void reduce_answer(Frontiers& answer);

  ChangeStore store_;
  Frontiers frontiers_;
  VersionVector vv_;
  NodeMap map_;
  VersionVector unparsed_vv_;
  std::set<ID> deferred_dep_points_;
  std::optional<DagNode> pending_txn_node_;
  Frontiers shallow_root_frontiers_;
  PersistentVersionVector shallow_root_vv_;
  Frontiers shallow_root_frontiers_deps_;
  // The nodes the last two look-ups by id found, each with the key after
  // it, so that a look-up that falls between the two needs no search. A new
  // key becomes the key after the node it follows; an erased key drops
  // them all; a copy or move of the DAG starts without.
  struct FoundNodes {
    struct Entry {
      NodeMap::iterator it{};
      ID key;
      ID next;
      bool last = false;  // no key after it
      bool set = false;
    };
    std::array<Entry, 2> entries{};
    std::uint8_t victim = 0;
    // The last nodes of the two peers last asked for theirs, apart: a
    // peer's next change extends its last node between walks that look up
    // many others. A new key of the peer after it drops it.
    struct Tail {
      NodeMap::iterator it{};
      PeerID peer = 0;
      bool set = false;
    };
    std::array<Tail, 2> tails{};
    std::uint8_t tail_victim = 0;
    FoundNodes() = default;
    FoundNodes(const FoundNodes&) {}
    FoundNodes& operator=(const FoundNodes&) {
      entries = {};
      tails = {};
      return *this;
    }
  };
  void forget_found_nodes() { found_ = {}; }
  // Before a key not in the map is added.
  void note_new_key(ID key) {
    for (FoundNodes::Entry& e : found_.entries)
      if (e.set && e.key < key && (e.last || key < e.next)) {
        e.next = key;
        e.last = false;
      }
    for (FoundNodes::Tail& t : found_.tails)
      if (t.set && t.peer == key.peer && t.it->first < key) t.set = false;
  }
  FoundNodes found_;
  // The record of the import under way, when rollback_open_; kept between
  // imports for its room.
  std::unique_ptr<DagRollbackLog> rollback_log_;
  bool rollback_open_ = false;
  bool recording_ = false;
};

}  // namespace vorn
