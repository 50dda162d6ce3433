/*
 * Keeps a list whose elements can be moved and set without losing their identity. Slots sit in
 * list_ and may be hidden; an element lives in elements_ and shows through the slot whose
 * pointed_by names it. List indexes count all slots, user indexes only the visible ones, and
 * events speak in user indexes. Changes place slots first and then attach elements to them.
 * id_to_list_leaf_ leads from a slot's id to its leaf, so it must follow each insertion and
 * removal.
 */
#include "engine/state/movable_list_state.h"

#include "engine/handler/handler.h"
#include "engine/state/child_values.h"

namespace vorn {

namespace {

// A retain of `retain` user positions, then one change, composed into the event.
void compose_piece(ListDelta& ev, std::size_t retain, std::optional<ValueOrHandler> insert, bool from_move,
                   std::size_t del) {
  ListDelta piece;
  if (retain > 0) piece.push_retain(retain);
  if (insert || del > 0) {
    ListDeltaValues values;
    if (insert) values.push_back(std::move(*insert));
    piece.push(ListDeltaItem::replace(std::move(values), ListDeltaMeta{from_move}, del));
  }
  // Positions are read against the list as earlier pieces left it, so calls must come in the order
  // in which the changes take effect.
  ev.compose(piece);
}

}  // namespace

void debug_fmt(DebugFmt& f, const MovableListItem& i) {
  f.record("ListItem").field("pointed_by", i.pointed_by).field("id", i.id).finish();
}
void debug_fmt(DebugFmt& f, const MovableListCache& c) {
  f.record("Cache").field("include_dead_len", c.include_dead_len).field("user_len", c.user_len).finish();
}

std::vector<MovableListItem> MovableListState::slots() const {
  std::vector<MovableListItem> out;
  for (const MovableListItem& i : list_.iter()) out.push_back(i);
  return out;
}

std::optional<LeafIndex> MovableListState::leaf_at(std::size_t list_index) const {
  auto q = list_.query_by_len(list_index).first;
  if (!q || !q->found) return std::nullopt;
  return q->cursor.leaf;
}

// Adds up the visible lengths of what lies before the leaf. The leaf itself is not counted, so a
// hidden slot yields the position where it would show.
std::size_t MovableListState::user_index_of(LeafIndex leaf) const {
  std::size_t before = 0;
  list_.prefix_cache_before_leaf(
      Cursor{leaf, 0}, [&](const MovableListCache& c) { before += static_cast<std::uint32_t>(c.user_len); },
      [](const MovableListItem&, std::uint64_t) {});
  return before;
}

std::size_t MovableListState::user_index_at(std::size_t list_index) const {
  // The end position has no leaf to look up, yet a deletion running to the end of the list asks
  // for it.
  if (list_index == slot_count()) return len();
  auto l = leaf_at(list_index);
  if (!l) fault(kUnwrapNone);
  return user_index_of(*l);
}

void MovableListState::set_pointed(LeafIndex leaf, std::optional<IdLp> by) {
  MovableListItem* item = list_.get_elem_mut(leaf);
  if (!item) fault(kUnwrapNone);
  item->pointed_by = by;
  // Without this the cached visible lengths would still count the old state, and user indexes
  // would come out wrong.
  list_.propagate_leaf_cache(leaf, true, std::nullopt);
}

// The new slot starts hidden, so user indexes stay as they are until an element is attached to it.
// An index equal to the slot count appends; a larger one faults.
void MovableListState::insert_list_item(std::size_t index, IdFull id) {
  MovableListItem item{std::nullopt, id};
  Cursor at;
  if (list_.is_empty() || index >= slot_count()) {
    if (index > slot_count()) fault(kUnwrapNone);
    at = list_.push(item);
  } else {
    auto l = leaf_at(index);
    if (!l) fault(kUnwrapNone);
    at = list_.insert_at_cursor(Cursor{*l, 0}, MovableListItem(item)).first;
  }
  id_to_list_leaf_[id.idlp()] = at.leaf;
}

// Appends a slot with its element, if any, already attached, and sets the element's position from
// the slot so the two agree. Duplicates are not looked for here; the snapshot decoder does that
// before calling.
void MovableListState::push_list_item(IdFull id, std::optional<std::pair<IdLp, MovableListElement>> elem) {
  MovableListItem item{elem ? std::optional(elem->first) : std::nullopt, id};
  Cursor at = list_.push(item);
  id_to_list_leaf_[id.idlp()] = at.leaf;
  if (elem) {
    elem->second.pos = id.idlp();
    if (const ContainerID* c = container_of(elem->second.value)) child_container_to_elem_[*c] = elem->first;
    elements_.insert_or_assign(elem->first, std::move(elem->second));
  }
}

// Returns the replaced value, or nothing for an unknown element, which is created without a
// position; the caller then has to give it one through update_elem_pos.
std::optional<VornValue> MovableListState::set_elem_value(IdLp elem, VornValue value, IdLp value_id) {
  if (const ContainerID* c = container_of(value)) child_container_to_elem_[*c] = elem;
  auto it = elements_.find(elem);
  if (it == elements_.end()) {
    elements_.emplace(elem, MovableListElement{std::move(value), value_id, kNoIdLp});
    return std::nullopt;
  }
  VornValue old = it->second.value;
  if (const ContainerID* c = container_of(old); c && !(old == value)) child_container_to_elem_.erase(*c);
  it->second.value = std::move(value);
  it->second.value_id = value_id;
  return old;
}

// Points the element at a new slot. With remove_old the old slot leaves the list, as a local move
// needs; otherwise it stays as a hidden slot and its leaf is returned so that an event can be
// worked out.
MovableListState::ElemPosUpdate MovableListState::update_elem_pos(IdLp elem, IdLp new_pos, bool remove_old) {
  IdLp old_pos = kNoIdLp;
  auto it = elements_.find(elem);
  if (it != elements_.end()) {
    if (it->second.pos == new_pos) return {};
    old_pos = it->second.pos;
    it->second.pos = new_pos;
  } else {
    elements_.emplace(elem, MovableListElement{VornValue::null(), kNoIdLp, new_pos});
  }
  ElemPosUpdate u;
  if (auto l = id_to_list_leaf_.find(new_pos); l != id_to_list_leaf_.end()) {
    // Must be read before set_pointed, which makes the slot visible either way.
    u.became_visible = !list_.get_elem(l->second)->pointed_by;
    set_pointed(l->second, elem);
    u.new_leaf = l->second;
  }
  if (old_pos == kNoIdLp || old_pos == new_pos) return u;
  auto o = id_to_list_leaf_.find(old_pos);
  if (remove_old) {
    if (o == id_to_list_leaf_.end()) fault(kUnwrapNone);
    list_.remove_leaf(o->second);
    id_to_list_leaf_.erase(o);
    return u;
  }
  if (o != id_to_list_leaf_.end()) {
    set_pointed(o->second, std::nullopt);
    u.old_leaf = o->second;
  }
  return u;
}

// Gives the indexes for an event that inserts first and deletes second. Both are measured with the
// old slot already hidden, so an insertion after the old place moves up by one: moving A to the
// end of A, B, C measures 2 and 0, and returns 3 and 0. Inserting at 3 gives A, B, C, A, and
// deleting at 0 leaves B, C, A.
std::pair<std::optional<std::size_t>, std::optional<std::size_t>> MovableListState::pos_update_indexes(
    const ElemPosUpdate& u) const {
  std::optional<std::size_t> ins, del;
  if (u.became_visible) {
    ins = user_index_of(*u.new_leaf);
    if (u.old_leaf) {
      del = user_index_of(*u.old_leaf);
      if (*del < *ins) ++*ins;
    }
  } else if (u.old_leaf) {
    del = user_index_of(*u.old_leaf);
  }
  return {ins, del};
}

std::vector<VornValue> MovableListState::values_in_range(std::size_t start, std::size_t end) const {
  std::vector<VornValue> out;
  std::size_t at = 0;
  for (const MovableListItem& i : list_.iter()) {
    if (!i.pointed_by) continue;
    if (at >= start && at < end) out.push_back(elements_.at(*i.pointed_by).value);
    if (++at >= end) break;
  }
  return out;
}

// Takes list indexes and removes the slots from list_ alone; the caller must clear
// id_to_list_leaf_ and elements_ for what it gets back.
std::vector<MovableListItem> MovableListState::drain(std::size_t start, std::size_t end) {
  std::vector<MovableListItem> out;
  if (start >= end) return out;
  auto d = list_.drain_by_len(start, end);
  while (auto i = d.next()) out.push_back(std::move(*i));
  return out;
}

ApplyLocalOpReturn MovableListState::apply_local_op(const RawOp& op) {
  ApplyLocalOpReturn out;
  if (const auto* ins = std::get_if<ListInsertValues>(&op.content)) {
    for (std::size_t i = 0; i < ins->values.size(); ++i) {
      auto k = static_cast<std::uint32_t>(i);
      // Each value takes the next lamport and counter: an op at lamport 10 and counter 4 gives its
      // third value 12 and 6.
      IdFull slot{op.id.peer, op.lamport + k, op.id.counter + static_cast<Counter>(k)};
      insert_list_item(ins->pos + i, slot);
      IdLp elem = slot.idlp();
      elem.compact();  // an element id must have a compact form
      set_elem_value(elem, ins->values[i], elem);
      update_elem_pos(elem, elem, false);
    }
  } else if (const auto* del = std::get_if<DeleteSpan>(&op.content)) {
    if (del->signed_len == 0) return out;
    auto start = static_cast<std::size_t>(del->start());
    for (const MovableListItem& slot : drain(start, start + static_cast<std::size_t>(del->len()))) {
      id_to_list_leaf_.erase(slot.id.idlp());
      if (!slot.pointed_by) continue;
      auto e = elements_.find(*slot.pointed_by);
      if (e == elements_.end()) fault(kUnwrapNone);
      if (const ContainerID* c = container_of(e->second.value)) out.deleted_containers.push_back(*c);
      elements_.erase(e);
    }
  } else if (const auto* mv = std::get_if<ListMove>(&op.content)) {
    IdFull slot{op.id.peer, op.lamport, op.id.counter};
    // The old slot is still in place here. Moving from 0 to 2 in A, B, C inserts at 3, and once
    // the old slot is removed the new one ends up at 2.
    insert_list_item(mv->from < mv->to ? mv->to + 1 : mv->to, slot);
    update_elem_pos(mv->elem_id, slot.idlp(), true);
  } else if (const auto* set = std::get_if<ListSet>(&op.content)) {
    auto old = set_elem_value(set->elem_id, set->value, IdLp{op.id.peer, op.lamport});
    if (old)
      if (const ContainerID* c = container_of(*old)) out.deleted_containers.push_back(*c);
  } else {
    fault(kUnreachable);
  }
  return out;
}

// Runs in three passes: delete slots, insert new hidden slots, then update elements, which makes
// slots visible. Event pieces are composed along the way, so each user index must be taken at its
// moment in this order. The first pass also fills in parts of the diff, which is why it is taken
// by value.
ListDelta MovableListState::apply_diff_and_convert(MovableListInnerDelta diff, const DiffApplyContext& ctx) {
  EngineArena& arena = ctx.upgrade();
  ListDelta ev;
  std::unordered_map<IdLp, VornValue> deleted_values;
  // Deletions first, in list-index terms.
  std::size_t index = 0;
  for (const MovableListDiffItem& item : diff.list) {
    if (item.kind == MovableListDiffItem::Kind::Retain) {
      index += item.len;
    } else if (item.kind == MovableListDiffItem::Kind::Delete) {
      std::size_t from = user_index_at(index), to = user_index_at(index + item.len);
      compose_piece(ev, from, std::nullopt, false, to - from);
      for (const MovableListItem& slot : drain(index, index + item.len)) {
        id_to_list_leaf_.erase(slot.id.idlp());
        if (!slot.pointed_by) continue;
        auto e = elements_.find(*slot.pointed_by);
        if (e == elements_.end()) fault(kUnwrapNone);
        deleted_values[e->first] = e->second.value;
        // Outside checkout a delta may bring just a new value or just a new position. The other
        // half is copied from the element about to be erased, since the element pass needs both to
        // create it again.
        if (ctx.mode != DiffMode::Checkout) {
          if (auto d = diff.elements.find(e->first); d != diff.elements.end()) {
            if (!d->second.value_id) {
              d->second.value = e->second.value;
              d->second.value_id = e->second.value_id;
              d->second.value_updated = false;
            }
            if (!d->second.pos) d->second.pos = e->second.pos;
          }
        }
        elements_.erase(e);
      }
    }
  }
  index = 0;
  for (const MovableListDiffItem& item : diff.list) {
    if (item.kind == MovableListDiffItem::Kind::Retain) {
      index += item.len;
    } else if (item.kind == MovableListDiffItem::Kind::Insert) {
      for (const IdFull& id : item.ids) insert_list_item(index++, id);
    }
  }
  // Where writers are compared, an older value or position from the diff
  // loses to the one the state holds.
  bool compare = compares_writers(ctx.mode);
  auto older = [](IdLp a, IdLp b) { return a < b; };
  auto show_move = [&](IdLp elem, const ElementDelta& d, const ElemPosUpdate& u) {
    auto [ins, del] = pos_update_indexes(u);
    if (ins) {
      // An element deleted above and shown again with an equal value is reported as a move rather
      // than as a new value.
      bool same = false;
      if (auto dv = deleted_values.find(elem); dv != deleted_values.end()) {
        same = dv->second == elements_.at(elem).value;
        deleted_values.erase(dv);
      }
      compose_piece(ev, *ins, event_value(elements_.at(elem).value, arena), same || (!d.value_updated && del), 0);
    }
    if (del) compose_piece(ev, *del, std::nullopt, false, 1);
    if (!ins) elements_.erase(elem);
  };
  for (auto& [elem, d] : diff.elements) {
    auto it = elements_.find(elem);
    if (it != elements_.end()) {
      // The value goes first, so its event replaces the item at the current place before any move
      // is measured.
      if (d.value_id && !(d.value == it->second.value) && (!compare || older(it->second.value_id, *d.value_id))) {
        set_elem_value(elem, d.value, *d.value_id);
        if (auto l = id_to_list_leaf_.find(elements_.at(elem).pos); l != id_to_list_leaf_.end())
          compose_piece(ev, user_index_of(l->second), event_value(d.value, arena), false, 1);
      }
      it = elements_.find(elem);
      if (d.pos && !(*d.pos == it->second.pos) && (!compare || older(it->second.pos, *d.pos)))
        show_move(elem, d, update_elem_pos(elem, *d.pos, false));
    } else {
      if (!d.pos || !d.value_id) fault(kUnwrapNone);
      set_elem_value(elem, d.value, *d.value_id);
      show_move(elem, d, update_elem_pos(elem, *d.pos, false));
    }
  }
  for (const auto& [elem, v] : deleted_values) elements_.erase(elem);
  return ev;
}

ListDelta MovableListState::to_diff(EngineArena& arena) const {
  std::vector<ListDeltaItem> items;
  std::vector<VornValue> values = values_in_range(0, len());
  std::size_t i = 0;
  for (;;) {
    auto item = chunk_from_iter([&]() -> std::optional<ValueOrHandler> {
      if (i >= values.size()) return std::nullopt;
      return event_value(values[i++], arena);
    });
    if (!item) break;
    items.push_back(std::move(*item));
  }
  return ListDelta::from_items(std::move(items));
}

VornValue MovableListState::get_value() const { return VornValue::from_list(values_in_range(0, len())); }

// A link can outlive its element, since deletions do not erase it. The element, the value it holds
// and its slot are therefore checked before an index is given.
std::optional<ChildIndex> MovableListState::get_child_index(const ContainerID& child) const {
  auto c = child_container_to_elem_.find(child);
  if (c == child_container_to_elem_.end()) return std::nullopt;
  auto e = elements_.find(c->second);
  if (e == elements_.end()) return std::nullopt;
  const ContainerID* held = container_of(e->second.value);
  if (!held || !(*held == child)) return std::nullopt;
  auto l = id_to_list_leaf_.find(e->second.pos);
  if (l == id_to_list_leaf_.end()) return std::nullopt;
  return ChildIndex{std::uint64_t{user_index_of(l->second)}};
}

}  // namespace vorn
