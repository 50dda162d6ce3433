#include "engine/diff/diff_walk.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/array_vec.h"
#include "engine/common/fault.h"
#include "engine/state/container_store/shallow_root_store.h"

namespace vorn {

namespace {

bool is_sequence(ContainerType::Kind k) {
  return k == ContainerType::Kind::Text || k == ContainerType::Kind::List || k == ContainerType::Kind::MovableList;
}

// The atoms [from, to) of an op that a step over counters [s, e) holds, and
// the id of the first, as cutting the op to the step gives them.
struct OpInStep {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  IdFull id;
};

OpInStep op_in_step(const Change& c, const Op& op, Counter s, Counter e) {
  const auto len = static_cast<std::int64_t>(op.atom_len());
  const auto from = std::max<std::int64_t>(std::int64_t{s} - op.counter, 0);
  const auto to = std::min<std::int64_t>(std::int64_t{e} - op.counter, len);
  const auto first = static_cast<Counter>(op.counter + from);
  return OpInStep{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to),
                  IdFull{c.id.peer, static_cast<Lamport>(c.lamport + static_cast<Lamport>(first - c.id.counter)), first}};
}

// A text or list tracker reads the op in place when the step holds it
// whole, or when it inserts text, whose cut it reads as offsets.
bool read_in_place(const Op& op, const OpInStep& in) {
  if (in.from == 0 && in.to == op.atom_len()) return true;
  const ListOp* l = op.content.as_list();
  return l && l->get<ListInsertText>() && op.container.kind().kind() == ContainerType::Kind::Text;
}

// The version just before an op read in place, as cutting it to the step
// would raise it. A step's version stands at its start already, so its
// first op needs no look.
void raise_to_op(VersionVector& vv, const OpInStep& in, Counter s) {
  if (in.id.counter > s && vv.get(in.id.peer) < in.id.counter) vv.set(in.id.peer, in.id.counter);
}

// A causal step as a walk reads it: the version is the walk's own, kept
// alive by the walk and overwritten at its next step. The change store is
// not changed during a walk, so its changes stay where they are.
struct WalkStep {
  const Change* change = nullptr;
  Counter start = 0;
  Counter end = 0;
  VersionVector* vv = nullptr;
};

// The changes a version holds beyond another, in causal order, as the op
// log's iteration gives them. When they are one peer's, as a small import's
// or a few local edits' are, they come in counter order straight from the
// DAG and the change store, with none of the causal iteration's tables, and
// so do a few peers' edits the kept trackers lack, merged by lamport; other
// walks over a few peers' few DAG nodes come from tables held in place.
class WalkSteps {
 public:
  explicit WalkSteps(CausalChangeIter&& it) : causal_(std::move(it)) {}

  // The steps `to` holds beyond `from`, made where the walk holds them.
  // `room`, when given, keeps the version the steps hand out for the next
  // walk, with its entries. `mid`, when given, is a version between the
  // two: when the part of the walk beyond it is one peer's (an import
  // beside local edits the kept trackers lack), that part goes last, in
  // counter order. Every change up to `mid` has its deps there, so that
  // order is causal too. The part up to `mid`, when it is one peer's, goes
  // in counter order as well; a few peers' (local edits and the imports
  // taken beside them since the trackers were last fed) go in lamport
  // order, which puts every change after its deps. Only the kept trackers,
  // which end the same whatever the order of concurrent changes, are fed
  // such a part.
  // `kept`, when given, keeps steps for the versions of later ones; a room
  // brings its own. Inline: a walk's own set-up is mostly a few stores.
  [[gnu::always_inline]] WalkSteps(OpLog& log, const VersionVector& from, const VersionVector& to,
            DiffCalculator::Retained::WalkRoom* room = nullptr, const VersionVector* mid = nullptr,
            DiffCalculator::Retained::KeptSteps* kept = nullptr)
      : log_(&log), room_(room), kept_(room ? &room->kept : kept) {
    // The room's version is held by the room alone between walks: the steps
    // read it in place, with no share taken.
    if (room) {
      if (!room->vv || room->vv.use_count() > 1) {
        room->vv = std::make_shared<VersionVector>();
        room->last.end = 0;
      }
      vv_ = room->vv.get();
    } else {
      own_vv_ = std::make_shared<VersionVector>();
      vv_ = own_vv_.get();
    }
    // One peer's counters, as most walks go, need no look at `mid`; a second
    // peer takes the set-up out of line.
    bool one = false;
    for (const auto& [peer, end] : to.map()) {
      const Counter start = std::max<Counter>(from.get(peer), 0);
      if (end < 1 || end <= start) continue;
      if (one) {
        set_up_across(log, from, to, mid);
        return;
      }
      one = true;
      peer_ = peer;
      at_ = start;
      end_ = end;
    }
  }

  // Each step's version is the one just before the step's first op: a step
  // that starts inside its change has the change's ops before it behind it.
  // One peer's counters, as most walks go, are stepped in the walk itself;
  // the rest out of line.
  [[gnu::always_inline]] std::optional<WalkStep> next() {
    if (causal_ || !lanes_.empty() || (at_ >= end_ && then_)) return next_across();
    if (at_ >= end_) return std::nullopt;
    const Change* c = log_->change_store().get_parsed_change(ID{peer_, at_});
    if (!c) fault("causal iteration: the change store lacks a change of the DAG");
    return step_at(peer_, at_, end_, *c);
  }

 private:
  // The set-up of a walk over more than one peer's counters.
  [[gnu::noinline]] void set_up_across(OpLog& log, const VersionVector& from, const VersionVector& to,
                                       const VersionVector* mid) {
    peer_ = {};
    at_ = 0;
    end_ = 0;
    // The parts up to `mid` and the part beyond it, while the latter is
    // one peer's and the former a few.
    Lanes below;
    std::optional<std::pair<PeerID, CounterSpan>> above;
    bool split = mid != nullptr;
    for (const auto& [peer, end] : to.map()) {
      const Counter start = std::max<Counter>(from.get(peer), 0);
      if (end < 1 || end <= start) continue;
      if (!split) break;
      const Counter m = std::clamp<Counter>(mid->get(peer), start, end);
      if (m > start) {
        if (below.full()) split = false;
        else below.push_back(Lane{peer, start, m, nullptr});
      }
      if (end > m) {
        if (above) split = false;
        above.emplace(peer, CounterSpan{m, end});
      }
    }
    if (split && !below.empty() && (above || below.size() > 1)) {
      if (below.size() == 1) {
        peer_ = below[0].peer;
        at_ = below[0].at;
        end_ = below[0].end;
      } else {
        lanes_ = std::move(below);
      }
      then_ = above;
      return;
    }
    if (room_) room_->last.end = 0;
    causal_ = few_changes_beyond(log, from, to, room_ ? room_->vv : std::move(own_vv_));
    if (!causal_) causal_.emplace(log.iter_changes_beyond(from, to));
  }

  [[gnu::noinline]] std::optional<WalkStep> next_across() {
    if (causal_) {
      std::optional<CausalStep> step = causal_->next();
      if (!step) return std::nullopt;
      if (step->start > 0) {
        VersionVector& vv = *step->vv;
        const PeerID peer = step->change.change().id.peer;
        if (vv.get(peer) < step->start) vv.set(peer, step->start);
      }
      held_ = std::move(step->change);
      return WalkStep{&held_->change(), step->start, step->end, step->vv.get()};
    }
    if (!lanes_.empty()) {
      // The lane whose next change has the least lamport; each change's
      // deps have less.
      Lane* first = nullptr;
      for (Lane& lane : lanes_) {
        if (lane.at >= lane.end) continue;
        if (!lane.next) lane.next = log_->change_store().get_parsed_change(ID{lane.peer, lane.at});
        if (!lane.next) fault("causal iteration: the change store lacks a change of the DAG");
        if (!first || lane.next->lamport < first->next->lamport) first = &lane;
      }
      if (first) {
        const Change& c = *first->next;
        first->next = nullptr;
        return step_at(first->peer, first->at, first->end, c);
      }
      lanes_.clear();
    }
    if (at_ >= end_) {
      if (!then_) return std::nullopt;
      peer_ = then_->first;
      at_ = then_->second.start;
      end_ = then_->second.end;
      then_.reset();
    }
    const Change* c = log_->change_store().get_parsed_change(ID{peer_, at_});
    if (!c) fault("causal iteration: the change store lacks a change of the DAG");
    return step_at(peer_, at_, end_, *c);
  }

  // A peer's counters [at, end) still to walk, and its next change once
  // looked up.
  struct Lane {
    PeerID peer{};
    Counter at = 0;
    Counter end = 0;
    const Change* next = nullptr;
  };
  using Lanes = ArrayVec<Lane, FewDagNodesIter::kPeers>;

  // The step of the peer's change `ref` from `at`, which moves on to the
  // change's end or `end`.
  // Inline in the walk: most steps follow the last one.
  [[gnu::always_inline]] WalkStep step_at(PeerID peer, Counter& at, Counter end, const Change& c) {
    VersionVector& vv = *vv_;
    const Counter before = std::max(c.id.counter, at);
    DiffCalculator::Retained::WalkedStep& last = room_ ? room_->last : last_;
    Counter base = before;
    if (last.end == before && last.peer == peer && before > 0 &&
        (at > c.id.counter || c.deps.as_single() == std::optional<ID>(ID{peer, before - 1}))) {
      // Right after the last step's op, in its change or in one built on
      // it alone: the version is that op's own, with no DAG node looked
      // up. A walk's steps change only their own peer's entry.
      vv.set(peer, before);
    } else {
      base = version_before(peer, at, before, c, last);
    }
    const Counter start = at;
    at = std::min(c.ctr_end(), end);
    last = DiffCalculator::Retained::WalkedStep{peer, start, at, base};
    return WalkStep{&c, start, at, vv_};
  }

  // The version before a step not right after the last, every entry of the
  // last step's overwritten or emptied rather than freed; its peer's entry.
  [[gnu::noinline]] Counter version_before(PeerID peer, Counter at, Counter before, const Change& c,
                                           const DiffCalculator::Retained::WalkedStep& last) {
    VersionVector& vv = *vv_;
    if (kept_ && last.end > 0) kept_->keep(last, vv);
    if (!kept_ || !from_kept(c, at)) {
      DagNodePtr node = log_->dag().get_node(ID{peer, at});
      if (!node) fault("causal iteration: the change store lacks a change of the DAG");
      for (const auto& entry : vv.map()) vv.set(entry.first, 0);
      log_->dag().ensure_vv_for(node).for_each([&](PeerID p, Counter n) { vv.set(p, n); });
    }
    Counter base = vv.get(peer);
    if (before > 0 && base < before) vv.set(peer, base = before);
    return base;
  }

  // The version before the step of `c` from `at` from the kept steps: that
  // of the op before `at` in the change, else of the change's deps.
  bool from_kept(const Change& c, Counter at) {
    VersionVector& vv = *vv_;
    // Ops walked by none (imports taken straight into the state) mostly sit
    // a node or two above kept steps; past a few nodes the DAG fills in.
    int nodes = 16;
    // A first version a kept step holds is copied over the last one, which
    // mostly holds the same peers in the same order, rather than merged
    // into it emptied.
    bool started = false;
    auto add = [&](ID op) {
      if (!started) {
        started = true;
        if (const VersionVector* before = kept_->before(op)) {
          vv = *before;
          vv.extend_to_include_last_id(op);
          return true;
        }
        for (const auto& entry : vv.map()) vv.set(entry.first, 0);
      }
      return add_version_of(op, vv, nodes);
    };
    if (at > c.id.counter) return add(ID{c.id.peer, at - 1});
    if (c.deps.empty()) return false;
    bool found = true;
    c.deps.for_each([&](ID d) { found = found && add(d); });
    return found;
  }

  // Merges into `vv` the version holding `op`: that of a kept step holding
  // it, else of its DAG node's deps, while `nodes` more may be looked up.
  bool add_version_of(ID op, VersionVector& vv, int& nodes) {
    if (const VersionVector* before = kept_->before(op)) {
      vv.merge(*before);
    } else {
      // A shallow root's version is the DAG's to give.
      if (nodes == 0 || !log_->dag().shallow_root_vv().empty()) return false;
      --nodes;
      DagNodePtr node = log_->dag().get_node(op);
      if (!node) return false;
      if (node->vv) {
        vv.extend_to_include_vv(*node->vv);
      } else {
        bool found = true;
        node->deps.for_each([&](ID d) { found = found && add_version_of(d, vv, nodes); });
        if (!found) return false;
      }
    }
    vv.extend_to_include_last_id(op);
    return true;
  }

  OpLog* log_ = nullptr;
  PeerID peer_{};
  Counter at_ = 0;
  Counter end_ = 0;
  VersionVector* vv_ = nullptr;
  // The version without a room to hold it.
  std::shared_ptr<VersionVector> own_vv_;
  DiffCalculator::Retained::WalkRoom* room_ = nullptr;
  DiffCalculator::Retained::KeptSteps* kept_ = nullptr;
  // The last step, without a room to keep it.
  DiffCalculator::Retained::WalkedStep last_;
  // The part up to the middle version, when a few peers', walked first.
  Lanes lanes_;
  // The part beyond it, walked once the first ends.
  std::optional<std::pair<PeerID, CounterSpan>> then_;
  std::optional<CausalChangeIter> causal_;
  // The block of the causal iteration's last step.
  std::optional<ChangeRef> held_;
};

}  // namespace

void DiffCalculator::Retained::KeptSteps::keep(const WalkedStep& step, const VersionVector& vv) {
  Kept* slot = nullptr;
  for (Kept& k : kept)
    if (k.step.end > 0 && k.step.peer == step.peer) slot = &k;
  if (!slot) {
    slot = &kept[victim];
    victim = static_cast<std::uint8_t>((victim + 1) % kept.size());
  }
  slot->step = step;
  slot->vv = vv;
  // The walk raised the entry to the step's ops it went over.
  slot->vv.set(step.peer, step.base);
}

const VersionVector* DiffCalculator::Retained::KeptSteps::before(ID op) const {
  for (const Kept& k : kept)
    if (k.step.end > 0 && k.step.peer == op.peer && k.step.start <= op.counter && op.counter < k.step.end &&
        k.step.base <= op.counter)
      return &k.vv;
  return nullptr;
}

namespace {

// The text or list at a shallow root, from the state the history starts from.
std::expected<void, VornError> seed_from_root(OpLog& log, SequenceDiffCalculator& calc, ContainerIdx idx) {
  SharedShallowRoot root = log.history_cache().lock()->shallow_root();
  if (!root) return {};
  std::vector<RichtextElem> elems;
  {
    auto g = root->lock();
    auto state = g->store.try_get_state_mut(idx);
    if (!state) return std::unexpected(state.error());
    if (!*state) return {};
    if (auto* list = std::get_if<ListState>(*state)) {
      std::vector<ListElem> items = list->elems();
      return calc.seed_root_list(log.arena(), items);
    }
    auto* text = std::get_if<RichtextContainerState>(*state);
    if (!text) return {};
    elems = text->state().elems();
  }
  return calc.seed_root_text(log.arena(), elems);
}

}  // namespace

std::expected<void, VornError> DiffCalculator::Retained::feed(OpLog& log, const VersionVector& upto) {
  if (fed.ge(upto)) return {};
  VersionVector target = fed;
  target.merge(upto);
  // Only the ops not fed yet, each once.
  WalkSteps it(log, fed, target, &walk_room);
  while (auto step = it.next()) {
    const Change& c = *step->change;
    VersionVector& vv = *step->vv;
    const Counter s = step->start, e = step->end;
    for (const Op& op : ops_overlapping(c, s, e)) {
      if (op.counter + static_cast<std::int64_t>(op.atom_len()) <= s) continue;
      const ContainerType kind = op.container.kind();
      if (kind.is_unknown() || !is_sequence(kind.kind())) continue;
      if (auto r = feed_op(log, c, op, s, e, vv); !r) return r;
    }
  }
  fed = std::move(target);
  return {};
}

std::expected<void, VornError> DiffCalculator::Retained::feed_op(OpLog& log, const Change& c, const Op& op, Counter s,
                                                                 Counter e, VersionVector& vv) {
  const ContainerIdx idx = op.container;
  if (idx.kind().kind() == ContainerType::Kind::MovableList) {
    auto found = movable_lists.try_emplace(idx.raw, idx, start).first;
    return found->second.apply_to_tracker(log, cut_to_step(c, op, s, e, vv), vv, true);
  }
  SequenceDiffCalculator* seq = last_sequence;
  if (!seq || last_raw != idx.raw) {
    auto [found, created] = sequences.try_emplace(idx.raw, idx, start);
    if (created && !start.empty())
      if (auto r = seed_from_root(log, found->second, idx); !r) return r;
    seq = &found->second;
    last_raw = idx.raw;
    last_sequence = seq;
  }
  if (const OpInStep in = op_in_step(c, op, s, e); read_in_place(op, in)) {
    raise_to_op(vv, in, s);
    return seq->apply_op(log, op, in.id, in.from, in.to, vv);
  }
  return seq->apply_change(log, cut_to_step(c, op, s, e, vv), vv);
}

namespace {

// A slot for the container with its calculator; false for a container no
// calculator takes.
bool add_slot(std::vector<Slot>& slots, ContainerIdx idx, const VersionVector& base,
              DiffCalculator::Retained* retained) {
  if (retained) {
    switch (idx.kind().kind()) {
      case ContainerType::Kind::Text:
      case ContainerType::Kind::List: slots.emplace_back(idx, std::in_place_type<RetainedSequence>); return true;
      case ContainerType::Kind::MovableList: {
        auto found = retained->movable_lists.find(idx.raw);
        if (found == retained->movable_lists.end()) fault("a movable list the kept trackers were not fed");
        slots.emplace_back(idx, std::in_place_type<RetainedMovableList>, RetainedMovableList{&found->second});
        return true;
      }
      default: break;
    }
  }
  switch (idx.kind().kind()) {
    case ContainerType::Kind::Text:
    case ContainerType::Kind::List:
      slots.emplace_back(idx, std::in_place_type<SequenceDiffCalculator>, idx, base);
      return true;
    case ContainerType::Kind::MovableList:
      slots.emplace_back(idx, std::in_place_type<MovableListDiffCalculator>, idx, base);
      return true;
    case ContainerType::Kind::Map: slots.emplace_back(idx, std::in_place_type<MapDiffCalculator>); return true;
    case ContainerType::Kind::Counter: slots.emplace_back(idx, std::in_place_type<CounterDiffCalculator>); return true;
    case ContainerType::Kind::Tree: slots.emplace_back(idx, std::in_place_type<TreeDiffCalculator>); return true;
    default: return false;
  }
}

}  // namespace

inline namespace diff_walk {

VersionVector meet(const VersionVector& a, const VersionVector& b) {
  VersionVector m;
  for (const auto& [peer, end] : a.map()) {
    Counter c = std::min(end, b.get(peer));
    if (c > 0) m.set(peer, c);
  }
  return m;
}

}  // namespace diff_walk

namespace {

// The base is below the union of the versions, so it is their common
// ancestor: no search for one. From the empty version the iteration starts
// at a shallow history's root. The steps the room of `versions` keeps,
// when given, serve the walk's versions.
WalkSteps walk_iteration(OpLog& log, const DiffVersions& v, const VersionVector& merged,
                         DiffCalculator::Retained* versions) {
  if (!v.full && versions) {
    versions->walk_room.keep_last();
    return WalkSteps(log, v.base, merged, nullptr, nullptr, &versions->walk_room.kept);
  }
  if (!v.full) return WalkSteps(log, v.base, merged);
  return WalkSteps(std::move(log.iter_changes_causally({}, {}, merged, log.dag().vv_to_frontiers(merged)).iter));
}

// Notes a walked op (atoms [in.from, in.to) of `seen`) in its slot: whether
// it differs between the versions, and a kept text's first op when it
// inserts or deletes text. Every op of a walk over the target's own changes
// lies beyond the source, and so differs.
[[gnu::always_inline]] inline void note_in_slot(Slot& slot, const Op& seen, const OpInStep& in, const DiffVersions& v,
                                                bool beyond_source) {
  const IdFull id = in.id;
  const std::size_t seen_len = in.to - in.from;
  // An op differs between the versions when its first or last atom does.
  if (beyond_source || v.changes(id.peer, id.counter) ||
      v.changes(id.peer, id.counter + static_cast<Counter>(seen_len) - 1))
    slot.touched = true;
  if (!std::holds_alternative<RetainedSequence>(slot.calc)) return;
  const std::uint32_t nth = slot.ops++;
  if (const ListOp* l = seen.content.as_list()) {
    if (const auto* ins = l->get<ListInsertText>()) {
      if (nth == 0)
        slot.sole_insert.emplace(id, RichtextChunk::text(ins->unicode_start + in.from, ins->unicode_start + in.to));
    } else if (l->get<DeleteSpanWithId>() && slot.sole_deletes.size() == nth && nth < Slot::kMaxSoleDeletes) {
      slot.sole_deletes.push_back(
          IdSpan{id.peer, {id.counter, static_cast<Counter>(id.counter + static_cast<Counter>(seen_len))}});
    }
  }
}

}  // namespace

inline namespace diff_walk {

std::expected<void, VornError> walk(OpLog& log, const DiffVersions& v, const VersionVector& merged,
                                    DiffCalculator::Retained* retained, WalkScope scope, WalkOutcome& out,
                                    DiffCalculator::Retained* versions, bool feeding) {
  // Walks with the kept trackers mostly note the one text the last one did:
  // its slot, left behind and emptied of its notes, serves again when the
  // walk's first op is that text's, and goes before any other slot is made.
  bool left_slot =
      retained && out.slots.size() == 1 && std::holds_alternative<RetainedSequence>(out.slots[0].calc);
  if (left_slot) {
    Slot& slot = out.slots[0];
    slot.touched = false;
    slot.ops = 0;
    slot.sole_insert.reset();
    slot.sole_deletes.clear();
  } else {
    out.slots.clear();
  }
  out.lower_base.reset();
  out.needs_full_walk = false;
  out.needs_trackers = false;
  // Most walks touch a container or two: a look along the slots costs less
  // than a map until there are many.
  constexpr std::size_t kFewSlots = 8;
  constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
  // Made only once there are many.
  std::optional<std::unordered_map<std::uint32_t, std::size_t>> slot_of;
  auto slot_index = [&](std::uint32_t raw) {
    if (out.slots.size() <= kFewSlots) {
      for (std::size_t i = 0; i < out.slots.size(); ++i)
        if (out.slots[i].idx.raw == raw) return i;
      return kNoSlot;
    }
    auto found = slot_of->find(raw);
    return found == slot_of->end() ? kNoSlot : found->second;
  };
  // Feeding, the walk goes over what the kept trackers lack (the source's
  // own newer changes too), feeds them every sequence op, and looks at only
  // the counters beyond the source, as a walk from the source would.
  const bool beyond_source = scope == WalkScope::ForwardChanges;
  WalkSteps it =
      feeding ? WalkSteps(log, retained->fed, merged, &retained->walk_room, &v.from)
              : walk_iteration(log, v, merged, versions);
  while (auto step = it.next()) {
    const Change& c = *step->change;
    VersionVector& vv = *step->vv;
    if (scope == WalkScope::FromBase && !v.full && !vv.ge(v.base)) {
      out.lower_base = meet(v.base, vv);
      return {};
    }
    const Counter s = step->start;
    const Counter e = step->end;
    // Feeding, each op goes to the kept trackers and then, for its counters
    // beyond the source, to the slots: most often the whole step.
    const Counter noted = feeding ? std::max(s, v.from.get(c.id.peer)) : s;
    // A step from the change's last op, as a new op merged into the change
    // before it is walked, holds that op alone: no search for the step's ops.
    const std::span<const Op> all = c.ops.items();
    for (const Op& op : !all.empty() && all.back().counter <= s ? all.last(1) : ops_overlapping(c, s, e)) {
      const std::int64_t op_end = op.counter + static_cast<std::int64_t>(op.atom_len());
      if (op_end <= s) continue;
      OpInStep in = op_in_step(c, op, s, e);
      bool fed_last = false;
      if (feeding) {
        // The text fed last takes a run of its ops with no look-up; it is
        // never a movable list.
        // An op the step holds whole is known so without asking its length.
        const bool whole = in.from == 0 && op_end <= e;
        if (retained->last_sequence && op.container.raw == retained->last_raw && (whole || read_in_place(op, in))) {
          raise_to_op(vv, in, s);
          if (auto r = retained->last_sequence->apply_op(log, op, in.id, in.from, in.to, vv); !r)
            return std::unexpected(r.error());
          fed_last = true;
        } else if (const ContainerType kind = op.container.kind(); !kind.is_unknown() && is_sequence(kind.kind())) {
          if (auto r = retained->feed_op(log, c, op, s, e, vv); !r) return std::unexpected(r.error());
        }
        if (out.needs_full_walk || noted >= e || op_end <= noted) continue;
        if (noted != s) in = op_in_step(c, op, noted, e);
      }
      std::size_t at = slot_index(op.container.raw);
      if (at == kNoSlot) {
        if (left_slot) out.slots.clear();
        left_slot = false;
        at = out.slots.size();
        if (fed_last) {
          // The kept trackers' text or list just fed: its kind is known.
          out.slots.emplace_back(op.container, std::in_place_type<RetainedSequence>);
        } else {
          if (scope == WalkScope::ForwardChanges) {
            const ContainerType::Kind k = op.container.kind().kind();
            if (k == ContainerType::Kind::MovableList || k == ContainerType::Kind::Tree) {
              out.needs_full_walk = true;
              // The trackers still take every op, so that they stay whole.
              if (feeding) continue;
              return {};
            }
            if (!retained && (k == ContainerType::Kind::Text || k == ContainerType::Kind::List)) {
              out.needs_trackers = true;
              return {};
            }
          }
          if (!add_slot(out.slots, op.container, v.base, retained)) continue;
        }
        if (out.slots.size() == kFewSlots + 1) {
          slot_of.emplace();
          for (std::size_t i = 0; i < out.slots.size(); ++i) slot_of->emplace(out.slots[i].idx.raw, i);
        } else if (out.slots.size() > kFewSlots + 1) {
          slot_of->emplace(op.container.raw, at);
        }
      }
      left_slot = false;
      Slot& slot = out.slots[at];
      // A text or list reads an op the step holds whole in place, as the
      // kept one just fed it; the other calculators take it cut to the step.
      // Only a calculator that takes the op needs the version raised.
      if ((std::holds_alternative<RetainedSequence>(slot.calc) ||
           std::holds_alternative<SequenceDiffCalculator>(slot.calc)) &&
          ((fed_last && noted == s) || (in.from == 0 && op_end <= e) || read_in_place(op, in))) {
        note_in_slot(slot, op, in, v, beyond_source);
        if (auto* seq = std::get_if<SequenceDiffCalculator>(&slot.calc)) {
          raise_to_op(vv, in, s);
          if (auto r = seq->apply_op(log, op, in.id, in.from, in.to, vv); !r) return std::unexpected(r.error());
        }
        continue;
      }
      RichOp cut = cut_to_step(c, op, noted, e, vv);
      in = OpInStep{0, static_cast<std::uint32_t>(cut.op.atom_len()), rich_op_id(cut)};
      note_in_slot(slot, cut.op, in, v, beyond_source);
      std::expected<void, VornError> r;
      std::visit(
          [&](auto& calc) {
            using T = std::decay_t<decltype(calc)>;
            if constexpr (std::is_same_v<T, SequenceDiffCalculator>) {
              r = calc.apply_op(log, cut.op, in.id, in.from, in.to, vv);
            } else if constexpr (std::is_same_v<T, MovableListDiffCalculator>) {
              r = calc.apply_change(log, cut, vv, v);
            } else if constexpr (std::is_same_v<T, RetainedMovableList>) {
              calc.calc->note_op(log, cut, v);
            } else if constexpr (std::is_same_v<T, TreeDiffCalculator> || std::is_same_v<T, RetainedSequence>) {
            } else {
              calc.apply_change(cut, v);
            }
          },
          slot.calc);
      if (!r) return std::unexpected(r.error());
    }
    // Raised step by step, the fed version ends at the target, which holds
    // it, with no copy of the target made.
    if (feeding) retained->fed.extend_to_include_end_id(ID{c.id.peer, e});
  }
  return {};
}

std::expected<void, VornError> diff_walked(OpLog& log, const DiffVersions& v, bool forward,
                                           const ReentrantLock::Hold* held, WalkOutcome& walked,
                                           DiffCalculator::Retained* retained, bool unretained_move_back,
                                           std::vector<RecordedContainerDiff>& out,
                                           std::optional<SoleTextEdit>* sole) {
  const DiffMode entry_mode = v.mode;
  // A movable list's elements are not looked up from the history.
  if (unretained_move_back)
    for (const Slot& slot : walked.slots)
      if (std::holds_alternative<MovableListDiffCalculator>(slot.calc))
        return std::unexpected(VornError::NotImplemented{"a movable list moved back without kept trackers"});
  // Forward differences let the states keep a later writer they hold.
  for (Slot& slot : walked.slots) {
    if (!slot.touched) continue;
    // A kept text moved forward by one op that inserts text, or by ops that
    // all delete text.
    if (forward && ((slot.ops == 1 && slot.sole_insert) ||
                    (!slot.sole_deletes.empty() && slot.sole_deletes.size() == slot.ops))) {
      SequenceDiffCalculator& seq = retained->sequence(slot.idx.raw);
      if (sole && walked.slots.size() == 1) {
        // The move's whole difference, when it is one edit: no list.
        using SoleDeletes = SequenceDiffCalculator::SoleDeletes;
        SoleTextEdit& lone = sole->emplace();
        lone.idx = slot.idx;
        RichtextSoleEdit& edit = lone.edit;
        const SoleDeletes found =
            slot.sole_insert
                ? (seq.sole_insert_diff(log, v, slot.sole_insert->first, slot.sole_insert->second, edit, held)
                       ? SoleDeletes::OneRun
                       : SoleDeletes::Refused)
                : seq.count_sole_deletes(v, slot.sole_deletes, edit);
        if (found == SoleDeletes::OneRun) continue;
        sole->reset();
        if (found == SoleDeletes::Runs) {
          seq.write_deleted_runs(*std::get_if<RichtextRawDiff>(std::get_if<InternalDiff>(
              &out.emplace_back(slot.idx, entry_mode, std::in_place_type<RichtextRawDiff>).payload)));
          continue;
        }
      } else {
        // Written in place: refused, the entry is dropped again.
        InternalDiff& one = *std::get_if<InternalDiff>(
            &out.emplace_back(slot.idx, entry_mode, std::in_place_type<RichtextSoleEdit>).payload);
        if (slot.sole_insert ? seq.sole_insert_diff(log, v, slot.sole_insert->first, slot.sole_insert->second,
                                                    *std::get_if<RichtextSoleEdit>(&one), held)
                             : seq.sole_delete_diff(v, slot.sole_deletes, one))
          continue;
        out.pop_back();
      }
    }
    std::expected<InternalDiff, VornError> d = std::visit(
        [&](auto& calc) -> std::expected<InternalDiff, VornError> {
          using T = std::decay_t<decltype(calc)>;
          if constexpr (std::is_same_v<T, SequenceDiffCalculator> || std::is_same_v<T, MovableListDiffCalculator>) {
            return calc.calculate_diff(log, v);
          } else if constexpr (std::is_same_v<T, RetainedSequence>) {
            return retained->sequence(slot.idx.raw).calculate_diff(log, v);
          } else if constexpr (std::is_same_v<T, RetainedMovableList>) {
            return calc.calc->calculate_diff(log, v);
          } else if constexpr (std::is_same_v<T, TreeDiffCalculator>) {
            return tree_diff(log, slot.idx, v);
          } else if constexpr (std::is_same_v<T, MapDiffCalculator>) {
            return calc.calculate_diff(log, slot.idx, v, forward || v.full);
          } else {
            return calc.calculate_diff();
          }
        },
        slot.calc);
    if (!d) {
      if (retained) retained->clear_notes();
      out.clear();
      return std::unexpected(std::move(d.error()));
    }
    // The difference moved once, into its place in the list.
    out.push_back(RecordedContainerDiff{slot.idx, false, entry_mode, std::monostate{}});
    out.back().payload.emplace<InternalDiff>(std::move(*d));
  }
  if (retained) retained->clear_notes();
  return {};
}

std::expected<void, VornError> walk_and_diff(OpLog& log, const MoveVersions& m, const VersionVector& start_base,
                                             DiffCalculator::Retained* retained, DiffCalculator::Retained* versions,
                                             bool unretained_move_back, std::vector<RecordedContainerDiff>& out) {
  std::optional<VersionVector> lowered;
  WalkOutcome walked;
  const VersionVector* base = &start_base;
  while (true) {
    DiffVersions v{m.from, m.to, *base, m.mode, base->empty()};
    if (retained) retained->clear_notes();
    if (auto w = walk(log, v, m.merged, retained, WalkScope::FromBase, walked, versions); !w) {
      if (retained) retained->clear_notes();
      return std::unexpected(w.error());
    }
    if (!walked.lower_base) break;
    lowered = std::move(*walked.lower_base);
    base = &*lowered;
  }
  return diff_walked(log, DiffVersions{m.from, m.to, *base, m.mode, base->empty()}, m.forward, m.held, walked, retained,
                     unretained_move_back, out);
}

}  // namespace diff_walk

}  // namespace vorn
