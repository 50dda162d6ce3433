/*
 * Seeds the history cache with entries made from container states, so that a value or tree
 * position whose op is not held still has a recorded peer and lamport. The walk over the shallow
 * root's store picks containers by type and passes each state to the matching filler, which writes
 * through the record methods or straight into the tree history. Maps and movable lists go to the
 * checkout half, trees to the importing half; a half must exist before it is filled, or the filler
 * faults.
 */
#include "engine/common/fault.h"
#include "engine/oplog/history_cache.h"
#include "engine/state/container_state.h"
#include "engine/state/container_store/shallow_root_store.h"
#include "engine/state/map_state.h"
#include "engine/state/movable_list_state.h"
#include "engine/state/tree_state.h"

// Filling the history cache from the state at a shallow root, which stands
// in for the ops the history does not hold.

namespace vorn {

void MapHistory::record_state_value(ContainerIdx container, const InternalString& key, std::optional<VornValue> value,
                                    PeerID peer, Lamport lamport) {
  MapHistoryEntry e;
  // A key with an empty value still gets an entry: the pointer is set and the optional inside it
  // is empty.
  e.state_value = std::make_shared<const std::optional<VornValue>>(std::move(value));
  e.peer = peer;
  e.container = container.raw;
  e.key = intern_key(key);
  e.lamport = lamport;
  entries_.insert(std::move(e));
}

void MovableListHistory::record_state_element(IdLp elem, VornValue value, IdFull item) {
  sets_.insert(ListSetEntry{std::make_shared<const VornValue>(std::move(value)), 0, elem.peer, item.peer, elem.lamport,
                            item.lamport});
  moves_.insert(ListMoveEntry{elem.peer, elem.lamport, item.peer, item.lamport, item.counter});
}

void HistoryCache::fill_from_map_state(const MapState& state) {
  if (!for_checkout_) fault("filling a checkout history that was not created");
  for (const auto& [key, v] : state.entries())
    for_checkout_->map.record_state_value(state.idx(), key, v.value, v.peer, v.lamp);
}

void HistoryCache::fill_from_movable_list_state(const MovableListState& state) {
  if (!for_checkout_) fault("filling a checkout history that was not created");
  // An element names its list item by peer and lamport only, while the move entry also needs the
  // counter, so the items are indexed first to get the full id back.
  std::unordered_map<IdLp, IdFull> items;
  for (const MovableListItem& item : state.slots()) items.emplace(item.id.idlp(), item.id);
  for (const auto& [elem, e] : state.elements()) {
    auto it = items.find(e.pos);
    if (it == items.end()) fault("a movable-list element on no list item");
    for_checkout_->movable_list.record_state_element(elem, e.value, it->second);
  }
}

void HistoryCache::fill_from_tree_state(const TreeState& state) {
  if (!for_importing_) fault("filling an importing history that was not created");
  TreeHistory& h = (*for_importing_)[state.idx()];
  std::vector<TreeMoveRecord> records;
  for (const TreeNodeRecord& n : state.nodes_breadth_first(TreeParent::root())) {
    std::optional<TreeID> parent;
    if (n.parent.kind == TreeParent::Kind::Node) parent = n.parent.node;
    // The node's last move is recorded as its Create, under the move's id rather than the node's
    // own.
    auto op = std::make_shared<const TreeOp>(TreeOp{TreeOp::Kind::Create, n.id, parent, n.position});
    records.push_back(TreeMoveRecord{op, n.last_move.peer, n.last_move.lamport, n.last_move.counter, true});
  }
  for (const TreeMoveRecord& r : records) {
    h.ops.insert_or_assign(IdLp{r.peer, r.lamport}, std::pair{r.op, r.counter});
    h.root_nodes.push_back(IdLp{r.peer, r.lamport});
  }
  auto index = h.diff_index->lock();
  for (const TreeMoveRecord& r : records) {
    auto raise = [&](PeerID p, Counter c) {
      // The indexed version holds end counters and is only ever raised: counter 7 gives 8, and a
      // larger end stays.
      if (index->indexed_vv.get(p) < c + 1) index->indexed_vv.set(p, c + 1);
    };
    raise(r.peer, r.counter);
    // A node created at counter 3 of peer A and last moved at counter 9 of peer B raises A to 4
    // and B to 10.
    raise(r.op->target.peer, r.op->target.counter);
    index->moves_by_node[r.op->target].insert(r);
  }
}

void HistoryCache::fill_from_shallow_root(bool fill_checkout, bool fill_importing) {
  auto root = shallow_root_store_->lock();
  ContainerStore& store = root->store;
  if (!store.inner().load_all()) fault("a shallow root's container that does not decode");
  for (ContainerIdx idx : store.inner().occupied_slots()) {
    const ContainerType kind = idx.kind();
    if (kind.is_unknown()) continue;
    // With only fill_checkout set, trees are skipped here, before the tree filler could fault on a
    // missing importing half.
    const bool wanted = kind.kind() == ContainerType::Kind::Tree
                            ? fill_importing
                            : fill_checkout && (kind.kind() == ContainerType::Kind::Map ||
                                                kind.kind() == ContainerType::Kind::MovableList);
    if (!wanted) continue;
    auto state = store.get_state(idx);
    if (!state || !*state) fault("a shallow root's container that does not decode");
    if (const auto* m = std::get_if<MapState>(*state)) fill_from_map_state(*m);
    if (const auto* l = std::get_if<MovableListState>(*state)) fill_from_movable_list_state(*l);
    if (const auto* t = std::get_if<TreeState>(*state)) fill_from_tree_state(*t);
  }
}

}  // namespace vorn
