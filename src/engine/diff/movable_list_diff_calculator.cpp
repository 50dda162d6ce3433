/*
 * Works out how one movable list differs between two versions, in two layers. The tracker replays
 * ops to find which list slots come and go, while elements_ keeps the winning place and value of
 * each element seen. Ops are fed in first, each noted in elements_ and then played on the tracker;
 * calculate_diff then walks the tracker, joins slots to elements through move_slots_, and fills
 * gaps from the history cache.
 */
#include "engine/container/richtext/tracker/movable_list_replay.h"
#include "engine/diff/container_calculators.h"

namespace vorn {

MovableListDiffCalculator::MovableListDiffCalculator(ContainerIdx idx, const VersionVector& base) : idx_(idx) {
  tracker_.set_versions(base, base);
}

std::expected<void, VornError> MovableListDiffCalculator::apply_change(OpLog& log, const RichOp& rop,
                                                                      const VersionVector& vv, const DiffVersions& v) {
  // The two steps share no result: note_op works from ids alone, so it does not need the tracker
  // to stand at the op's version. The op log goes on to the replay in Checkout mode only.
  note_op(log, rop, v);
  return apply_to_tracker(log, rop, vv, v.mode == DiffMode::Checkout);
}

std::expected<void, VornError> MovableListDiffCalculator::apply_to_tracker(OpLog& log, const RichOp& rop,
                                                                          const VersionVector& vv, bool checkout) {
  const ListOp* l = rop.op.content.as_list();
  if (!l) fault("internal error: entered unreachable code");
  // A move makes a slot under the move op's own id, so the element it carries has to be remembered
  // here for calculate_diff to name it later.
  if (const auto* mv = l->get<ListMove>()) move_slots_[rich_op_id(rop).idlp()] = mv->elem_id;
  // The op's positions count in the list its maker saw, so the tracker must stand at vv before the
  // op is applied.
  tracker_.checkout(vv, false);
  return apply_movable_list_op(tracker_, move_index_, checkout ? &log : nullptr, rich_op_id(rop), *l);
}

void MovableListDiffCalculator::note_op(OpLog& log, const RichOp& rop, const DiffVersions& v) {
  const ListOp* l = rop.op.content.as_list();
  if (!l) fault("internal error: entered unreachable code");
  IdFull id = rich_op_id(rop);
  // The greater id wins, whatever order the ops arrive in, and an equal id just writes again.
  // set_value keeps values by the same rule.
  auto place = [&](IdLp elem, IdLp pos) {
    Element& e = elements_[elem];
    if (!e.pos || *e.pos <= pos) e.pos = pos;
  };
  auto set_value = [&](IdLp elem, IdLp value_id, const VornValue& value) {
    Element& e = elements_[elem];
    if (!e.value || e.value->first <= value_id) e.value = std::pair{value_id, value};
  };
  if (const auto* ins = l->get<ListInsert>()) {
    if (!ins->slice.is_unknown()) {
      std::vector<VornValue> values = log.arena().get_values(ins->slice.start, ins->slice.end);
      if (values.size() != ins->slice.len()) fault("called `Option::unwrap()` on a `None` value");
      for (std::uint32_t i = 0; i < values.size(); ++i) {
        // One insert op covers a run of ids: with counter 10 and lamport 20, its third value has
        // counter 12 and lamport 22. An element's id is that of the insert that made it, which
        // also serves as its first place and first value id.
        Counter c = id.counter + static_cast<Counter>(i);
        IdLp elem{id.peer, id.lamport + i};
        bool changes = v.changes(id.peer, c);
        if (v.in_to(id.peer, c)) {
          place(elem, elem);
          set_value(elem, elem, values[i]);
        }
        // An element can be touched without a place or value being noted, when its op changes
        // between the versions but is not in the target. calculate_diff then asks the history for
        // what held at the target.
        if (changes) {
          Element& e = elements_[elem];
          e.touched = true;
          e.value_touched = true;
        }
      }
    }
  } else if (const auto* mv = l->get<ListMove>()) {
    IdLp slot = id.idlp();
    if (v.in_to(id.peer, id.counter)) place(mv->elem_id, slot);
    // A move leaves value_touched alone, so the delta can tell a moved element from one whose
    // value changed.
    if (v.changes(id.peer, id.counter)) elements_[mv->elem_id].touched = true;
  } else if (const auto* set = l->get<ListSet>()) {
    if (v.in_to(id.peer, id.counter)) set_value(set->elem_id, id.idlp(), set->value);
    if (v.changes(id.peer, id.counter)) {
      Element& e = elements_[set->elem_id];
      e.touched = true;
      e.value_touched = true;
    }
  } else if (!l->get<DeleteSpanWithId>()) {
    fault("internal error: entered unreachable code");
  }
}

std::expected<InternalDiff, VornError> MovableListDiffCalculator::calculate_diff(OpLog& log, const DiffVersions& v) {
  MovableListInnerDelta out;
  std::vector<IdLp> placed;  // elements of the slots the target brings in
  RopeDiffWalk walk = tracker_.diff(v.from, v.to);
  while (auto item = walk.next()) {
    switch (item->kind) {
      case RopeDiffItem::Kind::Retain:
        out.list.push_back(MovableListDiffItem{MovableListDiffItem::Kind::Retain, item->len, {}});
        break;
      case RopeDiffItem::Kind::Delete:
        out.list.push_back(MovableListDiffItem{MovableListDiffItem::Kind::Delete, item->len, {}});
        break;
      case RopeDiffItem::Kind::Insert: {
        if (!item->chunk.is_text() && item->chunk.start != RichtextChunk::kMoveAnchor)
          return std::unexpected(VornError::NotImplemented{"list content the history does not hold"});
        MovableListDiffItem ins{MovableListDiffItem::Kind::Insert, 0, {}};
        Lamport lamport = item->lamport.value_or(0);
        for (std::uint32_t i = 0; i < item->chunk.len(); ++i) {
          IdFull slot{item->id.peer, lamport + i, item->id.counter + static_cast<Counter>(i)};
          ins.ids.push_back(slot);
          // A slot no move made came from an insert, and there the slot's id is the element's id.
          auto m = move_slots_.find(slot.idlp());
          placed.push_back(m == move_slots_.end() ? slot.idlp() : m->second);
        }
        out.list.push_back(std::move(ins));
        break;
      }
    }
  }
  // The walk can bring in a slot whose element no noted op touched. Indexing makes the missing
  // entry, and the loop below fills it from the history.
  for (IdLp elem : placed) elements_[elem].touched = true;

  for (auto& [elem, e] : elements_) {
    if (!e.touched) continue;
    // What the walk did not see (a place or value from before its base)
    // comes from the history cache, as of the target version.
    if (!e.pos || !e.value) {
      auto cache = log.history_cache().lock();
      cache->ensure_for_checkout();
      const MovableListHistory& h = cache->for_checkout()->movable_list;
      if (!e.pos)
        if (auto p = h.last_position(elem, v.to, UINT32_MAX, log)) e.pos = p->idlp();
      if (!e.value)
        if (auto val = h.last_value(elem, v.to, UINT32_MAX, log)) e.value = std::pair{val->second, val->first};
    }
    // No place or no value: the element does not exist at the target.
    if (!e.pos || !e.value) continue;
    out.elements.emplace(elem, ElementDelta{e.pos, e.value->second, e.value_touched, e.value->first});
  }
  return InternalDiff(std::move(out));
}

}  // namespace vorn
