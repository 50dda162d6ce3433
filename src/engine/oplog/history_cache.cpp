/*
 * Finds what a map key or list element was at a given version by stepping back through sorted
 * entries, newest first, to one the version includes. Changes are split by container kind as they
 * are recorded; a map write or list set taken from an op keeps only that op's id, so the op log
 * must still hold it when the value is read. A part of the cache is created first and filled
 * after, from the change store and then from a shallow root's state if there is one.
 */
#include "engine/oplog/history_cache.h"

#include "engine/common/fault.h"
#include "engine/oplog/oplog.h"

namespace vorn {

namespace {

// A version holds one past the last counter of a peer: with an end of 5, counter 4 is visible and
// 5 is not.
bool visible(const VersionVector& vv, PeerID peer, Counter counter) { return counter < vv.get(peer); }

}  // namespace

// Numbers keys in order of first use, the number being the key's place in `keys_`. Entries hold
// numbers that are turned back through it, so a key must keep its place while entries exist.
std::uint32_t MapHistory::intern_key(const InternalString& key) {
  auto [it, inserted] = key_index_.emplace(key, static_cast<std::uint32_t>(keys_.size()));
  if (inserted) keys_.push_back(key);
  return it->second;
}

void MapHistory::record(const RichOp& op) {
  const MapSet* set = op.op.content.as_map();
  if (!set) fault("a map op in the history cache without a map write");
  MapHistoryEntry e;
  e.counter = op.op.counter + static_cast<Counter>(op.start);
  e.peer = op.peer;
  e.container = op.op.container.raw;
  e.key = intern_key(set->key);
  e.lamport = op.lamport + static_cast<Lamport>(op.start);
  entries_.insert(std::move(e));
}

std::unordered_map<InternalString, MapKeyValue> MapHistory::latest_values_at(ContainerIdx container,
                                                                             const VersionVector& vv,
                                                                             OpLog& log) const {
  std::unordered_map<InternalString, MapKeyValue> out;
  // Zero key, lamport and peer sort before the container's entries, so the two bounds enclose
  // exactly one container. For the greatest raw index, adding 1 would wrap to 0, so the range runs
  // to the end of the set.
  MapHistoryEntry lo{nullptr, 0, 0, container.raw, 0, 0};
  auto begin = entries_.lower_bound(lo);
  auto it = container.raw == UINT32_MAX ? entries_.end()
                                        : entries_.lower_bound(MapHistoryEntry{nullptr, 0, 0, container.raw + 1, 0, 0});
  // Newest first; a key is settled by its first visible entry.
  std::optional<std::uint32_t> settled;
  while (it != begin) {
    --it;
    const MapHistoryEntry& e = *it;
    // Entries of a key lie together, so one remembered key is enough. With writes at lamports 3, 7
    // and 9 and a version that lacks the last, 9 is passed over, 7 settles the key and 3 is
    // skipped.
    if (settled && e.key == *settled) continue;
    if (!e.state_value && !visible(vv, e.peer, e.counter)) continue;
    settled = e.key;
    MapKeyValue v{std::nullopt, e.lamport, e.peer};
    if (e.state_value) {
      v.value = *e.state_value;
    } else {
      auto op = log.get_op_containing(ID{e.peer, e.counter});
      if (!op) fault("a map write of the history cache is not in the op log");
      const MapSet* set = op->op().content.as_map();
      if (!set) fault("a map write of the history cache is not a map op");
      v.value = set->value;
    }
    out.insert_or_assign(keys_[e.key], std::move(v));
  }
  return out;
}

void MovableListHistory::record(const RichOp& op) {
  const ListOp* list = op.op.content.as_list();
  if (!list) fault("a movable-list op in the history cache without list content");
  // A rich op can cover just part of its op; counter and lamport then start at the part, `start`
  // places further on.
  const bool whole = op.start == 0 && op.end == op.op.atom_len();
  Op sliced = whole ? op.op : op.op.slice(op.start, op.end);
  const ListOp& content = *sliced.content.as_list();
  const Counter counter = op.op.counter + static_cast<Counter>(op.start);
  const Lamport lamport = op.lamport + static_cast<Lamport>(op.start);
  // Inserts are not kept: an element's id is the lamport id of its insert, so readers can find
  // that op from the id.
  if (const auto* mv = content.get<ListMove>()) {
    moves_.insert(ListMoveEntry{mv->elem_id.peer, mv->elem_id.lamport, op.peer, lamport, counter});
  } else if (const auto* set = content.get<ListSet>()) {
    sets_.insert(ListSetEntry{nullptr, counter, set->elem_id.peer, op.peer, set->elem_id.lamport, lamport});
  }
}

namespace {

// The value an insert op gave the element.
std::optional<VornValue> inserted_value(OpLog& log, ID insert_id) {
  auto op = log.get_op_containing(insert_id);
  if (!op) return std::nullopt;
  const ListOp* list = op->op().content.as_list();
  const ListInsert* ins = list ? list->get<ListInsert>() : nullptr;
  if (!ins) return std::nullopt;
  // One insert gives a value per counter: if it starts at counter 20 and its slice at 100, counter
  // 22 has the value at 102.
  auto offset = static_cast<std::uint32_t>(insert_id.counter - op->op().counter);
  return log.arena().get_value(ins->slice.start + offset);
}

}  // namespace

std::optional<std::pair<VornValue, IdLp>> MovableListHistory::last_value(IdLp elem, const VersionVector& vv,
                                                                         Lamport max_lamport, OpLog& log) const {
  ListSetEntry lo{nullptr, 0, elem.peer, 0, elem.lamport, 0};
  // The greatest peer makes the bound take in ops at `max_lamport` itself, whichever peer made
  // them.
  ListSetEntry hi{nullptr, 0, elem.peer, UINT64_MAX, elem.lamport, max_lamport};
  auto begin = sets_.lower_bound(lo);
  auto it = sets_.upper_bound(hi);
  while (it != begin) {
    --it;
    const ListSetEntry& e = *it;
    // A value from a shallow root's state is taken without a version check, and there is no op to
    // read it from.
    if (e.state_value) return std::pair{*e.state_value, IdLp{e.op_peer, e.op_lamport}};
    if (!visible(vv, e.op_peer, e.counter)) continue;
    auto op = log.get_op_containing(ID{e.op_peer, e.counter});
    if (!op) fault("a list set of the history cache is not in the op log");
    const ListOp* list = op->op().content.as_list();
    const ListSet* set = list ? list->get<ListSet>() : nullptr;
    if (!set) fault("a list set of the history cache is not a set op");
    const Change& c = op->change();
    // The change's lamport plus the op's distance from its start: a change at counter 10 with
    // lamport 40 gives an op at counter 13 the lamport 43.
    Lamport lamport = c.lamport + static_cast<Lamport>(op->op().counter - c.id.counter);
    return std::pair{set->value, IdLp{e.op_peer, lamport}};
  }
  // With no set visible, the value is the one from the insert, or none if the version lacks the
  // insert too.
  auto insert_id = log.id_of_lamport(elem.peer, elem.lamport);
  if (!insert_id) fault("a movable-list element whose insert the op log does not hold");
  if (!visible(vv, insert_id->peer, insert_id->counter)) return std::nullopt;
  auto value = inserted_value(log, *insert_id);
  if (!value) fault("a movable-list element whose insert holds no value");
  return std::pair{std::move(*value), elem};
}

// Searches as `last_value` does, but each move is checked against the version, and an element with
// no visible move is placed by its insert.
std::optional<IdFull> MovableListHistory::last_position(IdLp elem, const VersionVector& vv, Lamport max_lamport,
                                                        OpLog& log) const {
  ListMoveEntry lo{elem.peer, elem.lamport, 0, 0, 0};
  ListMoveEntry hi{elem.peer, elem.lamport, UINT64_MAX, max_lamport, 0};
  auto begin = moves_.lower_bound(lo);
  auto it = moves_.upper_bound(hi);
  while (it != begin) {
    --it;
    const ListMoveEntry& e = *it;
    if (!visible(vv, e.op_peer, e.counter)) continue;
    Lamport lamport = e.op_lamport;
    // The recorded lamport stands when no parsed block is found; otherwise it is worked out from
    // the block's change.
    if (auto ref = log.change_store().get_parsed_block(ID{e.op_peer, e.counter})) {
      const Change& c = ref->change();
      lamport = c.lamport + static_cast<Lamport>(e.counter - c.id.counter);
    }
    return IdFull{e.op_peer, lamport, e.counter};
  }
  auto insert_id = log.id_of_lamport(elem.peer, elem.lamport);
  if (!insert_id) fault("a movable-list element whose insert the op log does not hold");
  if (!visible(vv, insert_id->peer, insert_id->counter)) return std::nullopt;
  return IdFull{elem.peer, elem.lamport, insert_id->counter};
}

void TreeHistory::record(const RichOp& op) {
  const auto* tree = std::get_if<std::shared_ptr<const TreeOp>>(&op.op.content.variant());
  if (!tree) fault("a tree op in the history cache without tree content");
  // Recording the same op again replaces its entry instead of adding a second.
  ops.insert_or_assign(IdLp{op.peer, op.lamport + static_cast<Lamport>(op.start)}, std::pair{*tree, op.op.counter});
}

// Writes to a part only if the flag names it and it exists. A change that comes before a part is
// created is not lost, as the fill visits all changes in the store.
void HistoryCache::record_change(const Change& change, bool to_checkout, bool to_importing) {
  if (!(to_checkout && for_checkout_) && !(to_importing && for_importing_)) return;
  for (const Op& op : change.ops) {
    ContainerType kind = op.container.kind();
    if (kind.is_unknown()) continue;
    RichOp rich{op, change.id.peer, change.lamport + static_cast<Lamport>(op.counter - change.id.counter),
                change.timestamp, 0, op.atom_len()};
    switch (kind.kind()) {
      case ContainerType::Kind::Map:
        if (to_checkout && for_checkout_) for_checkout_->map.record(rich);
        break;
      case ContainerType::Kind::MovableList:
        if (to_checkout && for_checkout_) for_checkout_->movable_list.record(rich);
        break;
      case ContainerType::Kind::Tree:
        if (to_importing && for_importing_) (*for_importing_)[op.container].record(rich);
        break;
      default:
        break;
    }
  }
}

// The parts named must exist already, or this faults. A part not named is left untouched, so one
// that is already filled is not filled again.
void HistoryCache::init_from_state(bool fill_checkout, bool fill_importing) {
  if (!fill_checkout && !fill_importing) return;
  if (!for_checkout_ && !for_importing_) return;
  if (fill_checkout && !for_checkout_) fault("filling a checkout history that was not created");
  if (fill_importing && !for_importing_) fault("filling an importing history that was not created");
  change_store_.visit_all_changes([&](const Change& c) { record_change(c, fill_checkout, fill_importing); });
  if (shallow_root_store_) fill_from_shallow_root(fill_checkout, fill_importing);
}

void HistoryCache::ensure_for_checkout() {
  // Both flags are taken before anything is created, since they tell the fill which parts are new;
  // two new parts then share one pass over the changes.
  bool checkout = !for_checkout_, importing = !for_importing_;
  if (checkout) for_checkout_.emplace();
  if (importing) for_importing_.emplace();
  if (checkout || importing) init_from_state(checkout, importing);
}

void HistoryCache::ensure_for_importing() {
  if (for_importing_) return;
  for_importing_.emplace();
  init_from_state(false, true);
}

void HistoryCache::discard() {
  for_checkout_.reset();
  for_importing_.reset();
}

std::optional<ID> HistoryCache::last_position_id(IdLp elem, const VersionVector& vv, OpLog& log) {
  ensure_for_checkout();
  // The greatest lamport sets no limit, so the version alone decides. The part is read unchecked,
  // so the call above must come first.
  auto pos = for_checkout_->movable_list.last_position(elem, vv, UINT32_MAX, log);
  if (!pos) return std::nullopt;
  return pos->id();
}

}  // namespace vorn
