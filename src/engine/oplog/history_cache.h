#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/arena/container_idx.h"
#include "engine/change/change.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/common/vorn_lock.h"
#include "engine/oplog/change_store.h"
#include "engine/op/tree_op.h"
#include "engine/common/hash.h"
#include "engine/version/version_vector.h"

namespace vorn {

class OpLog;
struct ShallowRootStore;
class MapState;
class MovableListState;
class TreeState;

// One write of a map key. Entries copied from a shallow root's state carry
// their value and are visible at every version; the others name their op.
struct MapHistoryEntry {
  std::shared_ptr<const std::optional<VornValue>> state_value;
  Counter counter = 0;
  PeerID peer = 0;
  std::uint32_t container = 0;
  std::uint32_t key = 0;
  Lamport lamport = 0;
};

struct MapHistoryLess {
  bool operator()(const MapHistoryEntry& a, const MapHistoryEntry& b) const {
    return std::tie(a.container, a.key, a.lamport, a.peer) < std::tie(b.container, b.key, b.lamport, b.peer);
  }
};

// A key's value as of a version; no value: deleted.
struct MapKeyValue {
  std::optional<VornValue> value;
  Lamport lamport = 0;
  PeerID peer = 0;
};

class MapHistory {
 public:
  void record(const RichOp& op);
  // The value of every key of the map as of the version; keys with no
  // visible write are absent.
  std::unordered_map<InternalString, MapKeyValue> latest_values_at(ContainerIdx container, const VersionVector& vv,
                                                                   OpLog& log) const;
  std::uint32_t intern_key(const InternalString& key);
  // A key's entry from a shallow root's state: visible at every version.
  void record_state_value(ContainerIdx container, const InternalString& key, std::optional<VornValue> value,
                          PeerID peer, Lamport lamport);
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<InternalString> keys_;
  std::unordered_map<InternalString, std::uint32_t> key_index_;
  std::set<MapHistoryEntry, MapHistoryLess> entries_;
};

// The op that placed a movable-list element.
struct ListMoveEntry {
  PeerID elem_peer = 0;
  Lamport elem_lamport = 0;
  PeerID op_peer = 0;
  Lamport op_lamport = 0;
  Counter counter = 0;
};

// The op that set a movable-list element's value.
struct ListSetEntry {
  std::shared_ptr<const VornValue> state_value;
  Counter counter = 0;
  PeerID elem_peer = 0;
  PeerID op_peer = 0;
  Lamport elem_lamport = 0;
  Lamport op_lamport = 0;
};

// All entries of one element together, oldest op first.
struct ListEntryLess {
  template <class E>
  bool operator()(const E& a, const E& b) const {
    return std::tie(a.elem_lamport, a.elem_peer, a.op_lamport, a.op_peer) <
           std::tie(b.elem_lamport, b.elem_peer, b.op_lamport, b.op_peer);
  }
};

class MovableListHistory {
 public:
  void record(const RichOp& op);
  // The element's value as of the version and the id of the op that set it.
  std::optional<std::pair<VornValue, IdLp>> last_value(IdLp elem, const VersionVector& vv, Lamport max_lamport,
                                                       OpLog& log) const;
  // The op that last placed the element, as of the version.
  std::optional<IdFull> last_position(IdLp elem, const VersionVector& vv, Lamport max_lamport, OpLog& log) const;
  // An element of a shallow root's state, placed and set by the list item
  // that holds it.
  void record_state_element(IdLp elem, VornValue value, IdFull item);
  std::size_t size() const { return moves_.size() + sets_.size(); }

 private:
  std::set<ListMoveEntry, ListEntryLess> moves_;
  std::set<ListSetEntry, ListEntryLess> sets_;
};

struct CheckoutHistory {
  MapHistory map;
  MovableListHistory movable_list;
};

struct TreeMoveRecord {
  std::shared_ptr<const TreeOp> op;
  PeerID peer = 0;
  Lamport lamport = 0;
  Counter counter = 0;
  bool effective = false;
};

struct TreeMoveRecordLess {
  bool operator()(const TreeMoveRecord& a, const TreeMoveRecord& b) const {
    return std::tie(a.lamport, a.peer) < std::tie(b.lamport, b.peer);
  }
};

struct TreeIdHash {
  std::size_t operator()(const TreeID& id) const {
    return hash_mix(id.peer * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(id.counter));
  }
};

// The tree diff's working index: the moves of each node as of `indexed_vv`.
struct TreeDiffIndex {
  std::unordered_map<TreeID, std::set<TreeMoveRecord, TreeMoveRecordLess>, TreeIdHash> moves_by_node;
  VersionVector indexed_vv;
};

struct TreeHistory {
  std::map<IdLp, std::pair<std::shared_ptr<const TreeOp>, Counter>> ops;
  // The entries of `ops` that stand for a shallow root's nodes, parents
  // first: a node's last move there may be older than its parent's, so in
  // lamport order the child would come before its parent is placed.
  std::vector<IdLp> root_nodes;
  std::unique_ptr<VornMutex<TreeDiffIndex>> diff_index = std::make_unique<VornMutex<TreeDiffIndex>>();

  void record(const RichOp& op);
};

struct ContainerIdxHash {
  std::size_t operator()(ContainerIdx c) const { return hash_mix(c.raw); }
};

// An index over the map, movable-list and tree ops of the history, built on
// first need and kept current as changes arrive; the op log owns it behind
// its own mutex.
class HistoryCache {
 public:
  explicit HistoryCache(ChangeStore store) : change_store_(std::move(store)) {}

  std::optional<CheckoutHistory>& for_checkout() { return for_checkout_; }
  // The state a shallow history starts from; the fill reads it.
  void set_shallow_root(std::shared_ptr<VornMutex<ShallowRootStore>> root) { shallow_root_store_ = std::move(root); }
  const std::shared_ptr<VornMutex<ShallowRootStore>>& shallow_root() const { return shallow_root_store_; }
  std::optional<std::unordered_map<ContainerIdx, TreeHistory, ContainerIdxHash>>& for_importing() {
    return for_importing_;
  }

  // The creation protocol of a reader: creates what is absent and fills
  // exactly what it created. Map and movable-list readers create both
  // parts; the tree diff creates only the importing part.
  void ensure_for_checkout();
  void ensure_for_importing();
  void init_from_state(bool fill_checkout, bool fill_importing);
  // The part of the fill that reads a shallow root's state, one container
  // at a time: a history that starts at a shallow root has no ops before it.
  void fill_from_map_state(const MapState& state);
  void fill_from_movable_list_state(const MovableListState& state);
  void fill_from_tree_state(const TreeState& state);
  // Every map, movable list and tree of the shallow root's state, into the
  // parts the flags name. The import checked that each of them decodes.
  void fill_from_shallow_root(bool fill_checkout, bool fill_importing);

  void record_change(const Change& change, bool to_checkout, bool to_importing);
  // Whether record_change would keep the op: text, list and counter ops are
  // not cached, so a change of only those skips the lock.
  // Inline: every change placed and every op typed asks it.
  static bool keeps_op(const Op& op) {
    switch (op.container.kind().kind()) {
      case ContainerType::Kind::Map:
      case ContainerType::Kind::MovableList:
      case ContainerType::Kind::Tree: return true;
      default: return false;
    }
  }
  // Drops both parts; they are rebuilt on the next need.
  void discard();

  // The id of the insert or move op that placed the element last among the
  // ops of the version; fills the cache first when it never was.
  std::optional<ID> last_position_id(IdLp elem, const VersionVector& vv, OpLog& log);

 private:
  std::optional<CheckoutHistory> for_checkout_;
  ChangeStore change_store_;
  std::shared_ptr<VornMutex<ShallowRootStore>> shallow_root_store_;
  std::optional<std::unordered_map<ContainerIdx, TreeHistory, ContainerIdxHash>> for_importing_;
};

}  // namespace vorn
