#include "engine/diff/diff_calculator.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <variant>

#include "engine/container/richtext/tracker/movable_list_replay.h"
#include "engine/common/array_vec.h"
#include "engine/common/fault.h"
#include "engine/diff/container_calculators.h"
#include "engine/state/container_store/shallow_root_store.h"

namespace vorn {

// The walk's slots and calculators, named rather than anonymous: the kept
// trackers, a type with linkage, keep a walk outcome as a member.
inline namespace diff_walk {

constexpr const char* kBadMarkRange = "a style mark whose end lies before its start";
constexpr const char* kStyleEndWithoutStart = "a style end without its style start";

// Map: per key whose writes differ between the versions, the winner
// (greatest lamport, then peer) among the walked writes the target holds.
class MapDiffCalculator {
 public:
  void apply_change(const RichOp& rop, const DiffVersions& v) {
    const MapSet* set = rop.op.content.as_map();
    if (!set) return;
    if (v.changes(rop.peer, rop.op.counter)) touched_.insert(set->key);
    if (!v.in_to(rop.peer, rop.op.counter)) return;
    auto& w = winners_[set->key];
    if (!w || std::pair(w->lamp, w->peer) <= std::pair(rop.lamport, rop.peer))
      w = MapValue{set->value, rop.lamport, rop.peer};
  }

  // Moving forward, every write after the source follows all the writes
  // before the walk's base and so beats them, and a walk from the empty
  // version sees every write; any other walk asks the history cache for the
  // target's values.
  InternalDiff calculate_diff(OpLog& log, ContainerIdx idx, const DiffVersions& v, bool winners_walked) {
    MapInternalDiff d;
    if (winners_walked) {
      for (const InternalString& k : touched_) {
        auto it = winners_.find(k);
        d.updated.emplace(k, it == winners_.end() ? std::nullopt : it->second);
      }
      return InternalDiff(std::move(d));
    }
    std::unordered_map<InternalString, MapKeyValue> at_target;
    {
      auto cache = log.history_cache().lock();
      cache->ensure_for_checkout();
      at_target = cache->for_checkout()->map.latest_values_at(idx, v.to, log);
    }
    for (const InternalString& k : touched_) {
      auto it = at_target.find(k);
      if (it == at_target.end()) {
        d.updated.emplace(k, std::nullopt);
      } else {
        d.updated.emplace(k, MapValue{std::move(it->second.value), it->second.lamport, it->second.peer});
      }
    }
    return InternalDiff(std::move(d));
  }

 private:
  std::map<InternalString, std::optional<MapValue>> winners_;
  std::set<InternalString> touched_;
};

// Counter: what the target holds beyond the source, less what it lacks.
class CounterDiffCalculator {
 public:
  void apply_change(const RichOp& rop, const DiffVersions& v) {
    const FutureContent* f = rop.op.content.as_future();
    const auto* c = f ? std::get_if<FutureCounter>(f) : nullptr;
    if (!c) return;
    bool in_from = v.in_from(rop.peer, rop.op.counter), in_to = v.in_to(rop.peer, rop.op.counter);
    if (in_to && !in_from) sum_ += c->delta;
    if (in_from && !in_to) sum_ -= c->delta;
  }
  InternalDiff calculate_diff() const { return InternalDiff(CounterInternalDiff{sum_}); }

 private:
  double sum_ = 0;
};

// Trees are worked out from the history cache as a whole.
struct TreeDiffCalculator {};

// A text or list whose tracker the calculator keeps: the walk only finds
// out whether the container is touched.
struct RetainedSequence {};
// A movable list whose tracker the calculator keeps: the walk notes what
// its ops do to the elements.
struct RetainedMovableList {
  MovableListDiffCalculator* calc;
};

using AnyCalculator = std::variant<SequenceDiffCalculator, MovableListDiffCalculator, MapDiffCalculator,
                                   CounterDiffCalculator, TreeDiffCalculator, RetainedSequence, RetainedMovableList>;

struct Slot {
  // The calculator made in place: a calculator is large, a move of it a
  // visit.
  template <class T, class... Args>
  Slot(ContainerIdx i, std::in_place_type_t<T> kind, Args&&... args)
      : idx(i), calc(kind, std::forward<Args>(args)...) {}

  ContainerIdx idx;
  AnyCalculator calc;
  bool touched = false;  // an op of it differs between the versions
  // The walked ops of a kept text, and the first when it inserts or
  // deletes text: a move of that one op reads its difference off the kept
  // tracker.
  std::uint32_t ops = 0;
  std::optional<std::pair<IdFull, RichtextChunk>> sole_insert;
  std::optional<IdSpan> sole_delete;
};

struct WalkOutcome {
  std::vector<Slot> slots;
  // A walked change made on a version the base does not hold: the walk must
  // start lower, at this version.
  std::optional<VersionVector> lower_base;
  // A walk over a move's own changes met a container the kept trackers
  // cannot answer for from those changes alone (a movable list, a tree).
  bool needs_full_walk = false;
  // Such a walk without the kept trackers met a text or a list.
  bool needs_trackers = false;
};

}  // namespace diff_walk

struct DiffCalculator::Retained {
  // The trackers hold the content before it as unknown: the shallow root
  // of a shallow history, else the empty version.
  VersionVector start;
  // Every op up to this version went into the trackers below.
  VersionVector fed;
  std::unordered_map<std::uint32_t, SequenceDiffCalculator> sequences;
  std::unordered_map<std::uint32_t, MovableListDiffCalculator> movable_lists;
  // The text or list fed last: a run of imports mostly feeds one. The map
  // never drops a calculator, so the pointer stays good.
  std::uint32_t last_raw = 0;
  SequenceDiffCalculator* last_sequence = nullptr;
  SequenceDiffCalculator& sequence(std::uint32_t raw) {
    if (last_sequence && last_raw == raw) return *last_sequence;
    return sequences.at(raw);
  }
  // A peer's counters [start, end) of one change that a walk handed out
  // as a step, and the peer's entry in the version before it: any op of
  // the step has that version with the op itself. An end of 0: none.
  struct WalkedStep {
    PeerID peer = 0;
    Counter start = 0;
    Counter end = 0;
    Counter base = 0;
  };
  // A few steps with their versions, each kept as a step of another peer
  // took over the walk's version: a step after such a switch is mostly
  // built on ops of the last steps of its own peer and of another, whose
  // versions it merges with no DAG node looked up. An op's version never
  // changes, and a rollback drops them with the trackers.
  struct KeptSteps {
    struct Kept {
      WalkedStep step;
      VersionVector vv;  // before the step, as `step.base` has it
    };
    std::array<Kept, 4> kept;
    std::uint8_t victim = 0;
    // In place of the peer's kept step, else of the oldest.
    void keep(const WalkedStep& step, const VersionVector& vv);
    // The version before the kept step that holds the op, if one does.
    const VersionVector* before(ID op) const;
  };
  // The version the walks hand out, kept for the next walk with its
  // entries, and the last step it was handed out for: a next step right
  // after that step's op, as a walk from where the last one stopped mostly
  // starts, needs only that peer's entry raised.
  struct WalkRoom {
    std::shared_ptr<VersionVector> vv;
    WalkedStep last;
    KeptSteps kept;
    // Before a walk that does not take the room: its steps then find the
    // room's last one kept.
    void keep_last() {
      if (last.end > 0) kept.keep(last, *vv);
    }
  };
  WalkRoom walk_room;

  std::expected<void, VornError> feed(OpLog& log, const VersionVector& upto);
  // One sequence op of a step into its container's tracker, created on
  // first use; `vv` becomes the version just before the op.
  std::expected<void, VornError> feed_op(OpLog& log, const Change& c, const Op& op, Counter s, Counter e,
                                         VersionVector& vv);
  void clear_notes() {
    for (auto& [raw, calc] : movable_lists) calc.clear_notes();
  }
  // The outcome of the walks over a move's own changes, kept with the
  // room of its slots.
  WalkOutcome across;
};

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
// would raise it.
void raise_to_op(VersionVector& vv, const OpInStep& in) {
  if (in.id.counter >= 1 && vv.get(in.id.peer) < in.id.counter) vv.set(in.id.peer, in.id.counter);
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
  // brings its own.
  WalkSteps(OpLog& log, const VersionVector& from, const VersionVector& to,
            DiffCalculator::Retained::WalkRoom* room = nullptr, const VersionVector* mid = nullptr,
            DiffCalculator::Retained::KeptSteps* kept = nullptr)
      : log_(&log), room_(room), kept_(room ? &room->kept : kept) {
    std::optional<std::pair<PeerID, CounterSpan>> one;
    std::size_t peers = 0;
    // The parts up to `mid` and the part beyond it, while the latter is
    // one peer's and the former a few.
    Lanes below;
    std::optional<std::pair<PeerID, CounterSpan>> above;
    bool split = mid != nullptr;
    for (const auto& [peer, end] : to.map()) {
      const Counter start = std::max<Counter>(from.get(peer), 0);
      if (end < 1 || end <= start) continue;
      one.emplace(peer, CounterSpan{start, end});
      ++peers;
      if (!split) continue;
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
    if (peers > 1 && split && !below.empty() && (above || below.size() > 1)) {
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
    if (peers > 1) {
      if (room) room->last.end = 0;
      causal_ = few_changes_beyond(log, from, to, room ? room->vv : std::move(own_vv_));
      if (!causal_) causal_.emplace(log.iter_changes_beyond(from, to));
      return;
    }
    if (one) {
      peer_ = one->first;
      at_ = one->second.start;
      end_ = one->second.end;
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
    for (const auto& entry : vv.map()) vv.set(entry.first, 0);
    // Ops walked by none (imports taken straight into the state) mostly sit
    // a node or two above kept steps; past a few nodes the DAG fills in.
    int nodes = 16;
    if (at > c.id.counter) return add_version_of(ID{c.id.peer, at - 1}, vv, nodes);
    if (c.deps.empty()) return false;
    bool found = true;
    c.deps.for_each([&](ID d) { found = found && add_version_of(d, vv, nodes); });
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
    raise_to_op(vv, in);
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

// How a walk goes over the changes.
enum class WalkScope {
  // From the base up to the union of the versions, lowered where a change
  // was made on a version the base does not hold.
  FromBase,
  // Only the changes the target holds beyond the source, forward, whatever
  // versions they were made on; the text and list differences come from the
  // kept trackers.
  ForwardChanges,
};

// Per-peer minimum: the versions' common part, itself a version.
VersionVector meet(const VersionVector& a, const VersionVector& b) {
  VersionVector m;
  for (const auto& [peer, end] : a.map()) {
    Counter c = std::min(end, b.get(peer));
    if (c > 0) m.set(peer, c);
  }
  return m;
}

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
  if (std::holds_alternative<RetainedSequence>(slot.calc) && slot.ops++ == 0)
    if (const ListOp* l = seen.content.as_list()) {
      if (const auto* ins = l->get<ListInsertText>())
        slot.sole_insert.emplace(id, RichtextChunk::text(ins->unicode_start + in.from, ins->unicode_start + in.to));
      else if (l->get<DeleteSpanWithId>())
        slot.sole_delete.emplace(
            IdSpan{id.peer, {id.counter, static_cast<Counter>(id.counter + static_cast<Counter>(seen_len))}});
    }
}

// Fills `out`, whatever it held before: the caller's outcome is never
// moved through a result. `versions`, the kept trackers when they exist,
// lend the steps their room keeps, whether or not the walk uses the
// trackers.
std::expected<void, VornError> walk(OpLog& log, const DiffVersions& v, const VersionVector& merged,
                                    DiffCalculator::Retained* retained, WalkScope scope, WalkOutcome& out,
                                    DiffCalculator::Retained* versions, bool feeding = false) {
  out.slots.clear();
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
    for (const Op& op : ops_overlapping(c, s, e)) {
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
          raise_to_op(vv, in);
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
      Slot& slot = out.slots[at];
      // A text or list reads an op the step holds whole in place; the other
      // calculators take it cut to the step.
      if ((std::holds_alternative<RetainedSequence>(slot.calc) ||
           std::holds_alternative<SequenceDiffCalculator>(slot.calc)) &&
          ((in.from == 0 && op_end <= e) || read_in_place(op, in))) {
        raise_to_op(vv, in);
        note_in_slot(slot, op, in, v, beyond_source);
        if (auto* seq = std::get_if<SequenceDiffCalculator>(&slot.calc))
          if (auto r = seq->apply_op(log, op, in.id, in.from, in.to, vv); !r) return std::unexpected(r.error());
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

}  // namespace

SequenceDiffCalculator::SequenceDiffCalculator(ContainerIdx idx, const VersionVector& base) : idx_(idx) {
  tracker_.set_versions(base, base);
}

std::expected<void, VornError> SequenceDiffCalculator::apply_op(OpLog& log, const Op& op, IdFull id,
                                                               std::uint32_t from, std::uint32_t to,
                                                               const VersionVector& vv) {
  const ListOp* l = op.content.as_list();
  if (!l) return {};
  // Only an op made at the counted version moves the count. The tracker
  // stands there after one, so the next is one when it needs no switch;
  // otherwise entries in another order only cost the count.
  const bool stood = tracker_.checkout(vv, false);
  if (counted_.valid && (counted_.at_tracker ? stood : vv.same_in_order(counted_.to)))
    count_over(*l, id.id(), from, to);
  else
    counted_.at_tracker = false;
  if (idx_.kind().kind() == ContainerType::Kind::List) return apply_list_op_to_tracker(tracker_, id, *l);
  if (const auto* ins = l->get<ListInsertText>()) {
    if (from >= to || to > ins->unicode_len) fault("text slice out of range");
    return tracker_.insert(id, ins->pos + from, RichtextChunk::text(ins->unicode_start + from, ins->unicode_start + to));
  }
  if (const auto* del = l->get<DeleteSpanWithId>())
    return tracker_.delete_(id.id(), del->id_start, static_cast<std::uint32_t>(del->span.start()),
                            static_cast<std::uint32_t>(del->span.len()), !del->span.is_forward());
  if (const auto* mark = l->get<ListStyleStart>()) {
    if (mark->end < mark->start || mark->end == UINT32_MAX)
      return std::unexpected(VornError::DecodeError{kBadMarkRange});
    auto sid = static_cast<std::uint32_t>(styles_.size());
    styles_.push_back(std::make_shared<const StyleOp>(
        StyleOp{id.lamport, id.peer, id.counter, mark->key, mark->value, mark->info}));
    auto r = tracker_.insert(id, mark->start, RichtextChunk::style_anchor(sid, AnchorType::Start));
    if (!r) {
      styles_.pop_back();
      return r;
    }
    mark_starts_[id.id()] = MarkStart{sid, mark->end};
    return {};
  }
  if (l->get<ListStyleEnd>()) return apply_style_end(log, id);
  return {};
}

std::expected<void, VornError> SequenceDiffCalculator::seed_root_text(EngineArena& arena,
                                                                      const std::vector<RichtextElem>& elems) {
  std::vector<Tracker::SeedSpan> spans;
  spans.reserve(elems.size());
  std::unordered_map<const StyleOp*, std::uint32_t> root_styles;
  for (const RichtextElem& e : elems) {
    if (const TextChunk* t = as_text(e)) {
      AllocatedStr a = arena.alloc_str(t->as_str());
      spans.push_back(Tracker::SeedSpan{t->id, RichtextChunk::text(a.unicode_start, a.unicode_end)});
    } else if (const StyleAnchor* s = as_anchor(e)) {
      // An end anchor is the second atom of its style op; both anchors of a
      // style carry one index into the styles the diff hands out.
      const auto end = static_cast<std::uint32_t>(s->anchor_type == AnchorType::End);
      IdFull id{s->style->peer, s->style->lamport + end, s->style->cnt + static_cast<Counter>(end)};
      auto [at, fresh] = root_styles.try_emplace(s->style.get(), static_cast<std::uint32_t>(styles_.size()));
      if (fresh) styles_.push_back(s->style);
      spans.push_back(Tracker::SeedSpan{id, RichtextChunk::style_anchor(at->second, s->anchor_type)});
    }
  }
  return tracker_.seed(spans);
}

std::expected<void, VornError> SequenceDiffCalculator::seed_root_list(EngineArena& arena,
                                                                      const std::vector<ListElem>& elems) {
  std::vector<Tracker::SeedSpan> spans;
  spans.reserve(elems.size());
  for (const ListElem& e : elems) {
    SliceRange r = arena.alloc_values({e.value});
    spans.push_back(Tracker::SeedSpan{e.id, RichtextChunk::text(r.start, r.end)});
  }
  return tracker_.seed(spans);
}

// The end anchor follows its start op: one counter before it, in the same
// change. A walk that began between the two finds the start in the history.
std::expected<void, VornError> SequenceDiffCalculator::apply_style_end(OpLog& log, IdFull id) {
  ID start_id{id.peer, id.counter - 1};
  auto found = id.counter > 0 ? mark_starts_.find(start_id) : mark_starts_.end();
  if (found == mark_starts_.end()) {
    std::optional<OpRef> op = id.counter > 0 ? log.get_op_containing(start_id) : std::nullopt;
    const ListOp* l = op ? op->op().content.as_list() : nullptr;
    const ListStyleStart* mark = l ? l->get<ListStyleStart>() : nullptr;
    if (!mark || op->op().container.raw != idx_.raw || mark->end == UINT32_MAX)
      return std::unexpected(VornError::DecodeError{kStyleEndWithoutStart});
    const Change& c = op->change();
    auto lamport = static_cast<Lamport>(c.lamport + static_cast<Lamport>(start_id.counter - c.id.counter));
    auto sid = static_cast<std::uint32_t>(styles_.size());
    styles_.push_back(std::make_shared<const StyleOp>(
        StyleOp{lamport, start_id.peer, start_id.counter, mark->key, mark->value, mark->info}));
    found = mark_starts_.emplace(start_id, MarkStart{sid, mark->end}).first;
  }
  // The start anchor is in place now, one before the end's old position.
  return tracker_.insert(id, found->second.end + 1, RichtextChunk::style_anchor(found->second.style, AnchorType::End));
}

std::expected<RichtextElem, VornError> SequenceDiffCalculator::rich_insert_value(EngineArena& arena,
                                                                               const RopeDiffItem& item) const {
  // Text first: what an insert mostly is, read without unpacking the chunk.
  if (item.chunk.is_text()) {
    IdFull first{item.id.peer, item.lamport.value_or(0), item.id.counter};
    return RichChunk(arena.text_chunk(item.chunk.start, item.chunk.end, first));
  }
  RichtextChunk::Value content = item.chunk.value();
  if (const auto* anchor = std::get_if<RichtextChunk::StyleAnchor>(&content); anchor && anchor->id < styles_.size())
    return RichChunk(StyleAnchor{styles_[anchor->id], anchor->anchor_type});
  return std::unexpected(VornError::NotImplemented{"text content the history does not hold"});
}

std::expected<void, VornError> SequenceDiffCalculator::known_inserts(OpLog& log, const RopeDiffItem& item,
                                                                     std::vector<RopeDiffItem>& out) const {
  const VornError missing = VornError::NotImplemented{"text content the history does not hold"};
  ID at = item.id;
  std::uint32_t left = item.chunk.len();
  while (left > 0) {
    std::optional<OpRef> found = log.get_op_containing(at);
    if (!found) return std::unexpected(missing);
    const Op& op = found->op();
    const ListOp* l = op.container.raw == idx_.raw ? op.content.as_list() : nullptr;
    if (!l || at.counter < op.counter) return std::unexpected(missing);
    const auto off = static_cast<std::uint32_t>(at.counter - op.counter);
    std::uint32_t start = 0, len = 0;
    if (const auto* ins = l->get<ListInsertText>()) {
      start = ins->unicode_start;
      len = ins->unicode_len;
    } else if (const auto* list_ins = l->get<ListInsert>()) {
      start = list_ins->slice.start;
      len = list_ins->slice.end - list_ins->slice.start;
    } else {
      return std::unexpected(missing);
    }
    if (off >= len) return std::unexpected(missing);
    const std::uint32_t n = std::min(left, len - off);
    const Change& c = found->change();
    RopeDiffItem piece;
    piece.kind = RopeDiffItem::Kind::Insert;
    piece.chunk = RichtextChunk::text(start + off, start + off + n);
    piece.id = at;
    piece.lamport = static_cast<Lamport>(c.lamport + static_cast<Lamport>(at.counter - c.id.counter));
    out.push_back(std::move(piece));
    at.counter += static_cast<Counter>(n);
    left -= n;
  }
  return {};
}

std::expected<InternalDiff, VornError> SequenceDiffCalculator::calculate_diff(OpLog& log, const DiffVersions& v) {
  EngineArena& arena = log.arena();
  // The checkouts below move the tracker away from the counted version.
  counted_.at_tracker = false;
  // From the empty version (an import into a fresh document) the inserts
  // come straight from the rope.
  std::optional<std::vector<RopeDiffItem>> inserts;
  if (v.from.empty()) inserts = tracker_.diff_from_empty(v.to);
  std::optional<RopeDiffWalk> rope_walk;
  if (!inserts) rope_walk.emplace(tracker_.diff(v.from, v.to));
  struct Items {
    std::optional<std::vector<RopeDiffItem>>& inserts;
    std::optional<RopeDiffWalk>& rope_walk;
    std::size_t at = 0;
    std::optional<RopeDiffItem> next() {
      if (rope_walk) return rope_walk->next();
      if (at == inserts->size()) return std::nullopt;
      return std::move((*inserts)[at++]);
    }
  } walk{inserts, rope_walk};
  std::vector<RopeDiffItem> pieces;
  if (idx_.kind().kind() == ContainerType::Kind::List) {
    ListRawDiff out;
    while (auto item = walk.next()) {
      switch (item->kind) {
        case RopeDiffItem::Kind::Retain: out.push_back(ListRawItem::retain(item->len)); break;
        case RopeDiffItem::Kind::Delete: out.push_back(ListRawItem::del(item->len)); break;
        case RopeDiffItem::Kind::Insert: {
          pieces.clear();
          if (item->chunk.is_unknown()) {
            if (auto found = known_inserts(log, *item, pieces); !found) return std::unexpected(found.error());
          } else {
            pieces.push_back(std::move(*item));
          }
          for (const RopeDiffItem& piece : pieces) {
            if (!piece.chunk.is_text())
              return std::unexpected(VornError::NotImplemented{"list content the history does not hold"});
            out.push_back(ListRawItem::insert_range(piece.chunk.start, piece.chunk.end,
                                                    IdFull{piece.id.peer, piece.lamport.value_or(0), piece.id.counter}));
          }
          break;
        }
      }
    }
    return InternalDiff(std::move(out));
  }
  if (inserts) {
    // Only inserts, in order: the delta is built in one pass.
    std::vector<RichtextDeltaItem> values;
    values.reserve(inserts->size());
    for (RopeDiffItem& item : *inserts) {
      auto value = rich_insert_value(arena, item);
      if (!value) return std::unexpected(value.error());
      values.push_back(RichtextDeltaItem::replace(std::move(*value)));
    }
    return InternalDiff(RichtextRawDiff::from_pushed_replaces(std::move(values)));
  }
  RichtextRawDiff out;
  while (auto item = walk.next()) {
    switch (item->kind) {
      case RopeDiffItem::Kind::Retain: out.push_retain(item->len); break;
      case RopeDiffItem::Kind::Delete: out.push(RichtextDeltaItem::deletion(item->len)); break;
      case RopeDiffItem::Kind::Insert: {
        pieces.clear();
        if (item->chunk.is_unknown()) {
          if (auto found = known_inserts(log, *item, pieces); !found) return std::unexpected(found.error());
        } else {
          pieces.push_back(std::move(*item));
        }
        for (const RopeDiffItem& piece : pieces) {
          auto value = rich_insert_value(arena, piece);
          if (!value) return std::unexpected(value.error());
          out.push(RichtextDeltaItem::replace(std::move(*value)));
        }
        break;
      }
    }
  }
  return InternalDiff(std::move(out));
}

bool SequenceDiffCalculator::sole_insert_diff(OpLog& log, const DiffVersions& v, IdFull id, RichtextChunk content,
                                              RichtextSoleEdit& out) {
  if (idx_.kind().kind() != ContainerType::Kind::Text || !content.is_text() || content.len() == 0 || v.from.empty())
    return false;
  // At the target every other element stands as at the source, so the rope
  // walk would give the run before the new span, then the span.
  auto at_insert = [&] { return tracker_.present_run(id.id(), content.len()); };
  // The tracker stays where the insert left it when the target's other
  // elements can be counted from there: the next import made beside the
  // same local edits then finds them retreated already.
  const bool counted = counted_.valid && counted_.end.counter > counted_.start.counter;
  counted_.valid = false;
  std::optional<std::uint64_t> before;
  bool runs_on = false;
  if (std::optional<Cursor> at = at_insert()) {
    // The run's last element comes just before the insert, or only what
    // is deleted for good lies between: the run's count holds for it. Most
    // often the insert continues the run in its span.
    const ID run_last{counted_.end.peer, static_cast<Counter>(counted_.end.counter - 1)};
    if (counted && (at->offset >= 1 ? counted_.end == id.id() : tracker_.follows(run_last, *at)) &&
        (v.from.same_in_order(counted_.to) || v.from == counted_.to)) {
      before = counted_.before_end;
      runs_on = counted_.end == id.id();
    }
    if (!before) before = tracker_.active_before_at(v.to, *at);
  }
  if (!before) {
    tracker_.checkout(v.to, false);
    std::optional<Cursor> at = at_insert();
    if (!at) return false;
    std::uint64_t n = 0;
    tracker_.rope().tree().prefix_cache_before_leaf(
        *at, [&](const RopeCache& c) { n += static_cast<std::uint32_t>(c.active_len); },
        [&](const FugueSpan&, std::uint64_t off) { n += off; });
    before = n;
  }
  counted_.to = v.to;
  counted_.at_tracker = false;
  if (!runs_on) counted_.start = id.id();
  counted_.end = ID{id.peer, static_cast<Counter>(id.counter + static_cast<Counter>(content.len()))};
  counted_.before_end = *before + content.len();
  counted_.valid = true;
  out.retain = *before;
  out.del = 0;
  out.text = log.arena().text_chunk(content.start, content.end, id);
  return true;
}

void SequenceDiffCalculator::count_over(const ListOp& l, ID id, std::uint32_t from, std::uint32_t to) {
  // A position the tracker refuses fails the walk, which drops the count
  // with the tracker. The op takes the tracker to the counted version.
  counted_.valid = false;
  counted_.at_tracker = true;
  if (const auto* ins = l.get<ListInsertText>(); ins && from < to)
    count_over_insert(id, std::uint64_t{ins->pos} + from, to - from);
  else if (const auto* del = l.get<DeleteSpanWithId>(); del && del->span.start() >= 0 && del->span.len() > 0)
    count_over_delete(id, static_cast<std::uint64_t>(del->span.start()), static_cast<std::uint32_t>(del->span.len()));
}

void SequenceDiffCalculator::count_over_insert(ID id, std::uint64_t pos, std::uint32_t n) {
  CountedInsert& c = counted_;
  const std::uint64_t at = c.before_end;
  const auto run = static_cast<std::uint64_t>(c.end.counter - c.start.counter);
  if (id.peer == c.end.peer) {
    // The run's own peer: its next op most likely types on after this.
    if (!(id == c.end && pos == at)) c.start = id;
    c.end = ID{id.peer, static_cast<Counter>(id.counter + static_cast<Counter>(n))};
    c.before_end = pos + n;
  } else if (pos < at) {
    // Text inside the run leaves only the run's part after it right
    // before the count.
    if (pos + run > at) c.start.counter = static_cast<Counter>(c.end.counter - static_cast<Counter>(at - pos));
    c.before_end = at + n;
  }
  vv_raise(c.to, id.peer, std::int64_t{id.counter} + n);
  c.valid = true;
}

void SequenceDiffCalculator::count_over_delete(ID id, std::uint64_t pos, std::uint32_t len) {
  CountedInsert& c = counted_;
  const std::uint64_t at = c.before_end, end = pos + len;
  const auto run = static_cast<std::uint64_t>(c.end.counter - c.start.counter);
  if (end <= at) {
    if (end == at) {
      // The run's last elements taken back: what is left of it ends before
      // them. Nothing left of it, nothing to count on.
      if (pos + run < at) return;
      c.end.counter = static_cast<Counter>(c.end.counter - static_cast<Counter>(len));
    } else if (end + run > at) {
      c.start.counter = static_cast<Counter>(c.end.counter - static_cast<Counter>(at - end));
    }
    c.before_end = at - len;
  } else if (pos < at) {
    // The run's last element deleted with what follows it.
    return;
  }
  vv_raise(c.to, id.peer, std::int64_t{id.counter} + len);
  c.valid = true;
}

std::optional<std::uint64_t> SequenceDiffCalculator::take_back_counted(const DiffVersions& v, const IdSpan& op) {
  // The run's elements follow each other in the text, all present at the
  // target counted: from there, the last one has the count less one
  // before it.
  if (!counted_.valid || op.counter.end - op.counter.start != 1 || counted_.end.peer != counted_.start.peer ||
      counted_.end.counter <= counted_.start.counter || v.to.get(op.peer) < op.counter.end || !(v.from == counted_.to))
    return std::nullopt;
  const ID last{counted_.end.peer, static_cast<Counter>(counted_.end.counter - 1)};
  if (!tracker_.deleted_just(op, last)) return std::nullopt;
  counted_.to = v.to;
  counted_.at_tracker = false;
  counted_.end = last;
  counted_.before_end -= 1;
  return counted_.before_end;
}

bool SequenceDiffCalculator::sole_delete_diff(const DiffVersions& v, const IdSpan& op, InternalDiff& out) {
  if (idx_.kind().kind() != ContainerType::Kind::Text || v.from.empty()) return false;
  auto sole_edit = [&](std::uint64_t before, std::uint64_t len) {
    RichtextSoleEdit* edit = std::get_if<RichtextSoleEdit>(&out);
    if (!edit) edit = &out.emplace<RichtextSoleEdit>();
    edit->retain = before;
    edit->del = len;
    return true;
  };
  // A peer taking back what it just typed: no count.
  if (std::optional<std::uint64_t> before = take_back_counted(v, op)) return sole_edit(*before, 1);
  // The runs come as the rope walk gives its deletes, one per leaf, with a
  // retain before each that has elements before it.
  if (!tracker_.deleted_runs_at(v.to, op, deleted_runs_)) return false;
  if (deleted_runs_.size() == 1 && deleted_runs_[0].len > 0)
    return sole_edit(deleted_runs_[0].before, deleted_runs_[0].len);
  RichtextRawDiff& raw = out.emplace<RichtextRawDiff>();
  std::uint64_t at = 0;
  for (const Tracker::DeletedRun& run : deleted_runs_) {
    if (run.before > at) raw.push_retain(run.before - at);
    raw.push(RichtextDeltaItem::deletion(run.len));
    at = run.before;
  }
  return true;
}

namespace {

// The two versions of a move, their union, and the mode its differences
// carry.
struct MoveVersions {
  const VersionVector& from;
  const VersionVector& to;
  const VersionVector& merged;
  DiffMode mode;
  bool forward;
};

// Asks each touched container of the walk from `base` for its difference.
// `unretained_move_back` refuses, with an error, the movable lists a move
// back without kept trackers cannot answer for.
std::expected<void, VornError> diff_walked(OpLog& log, const MoveVersions& m, const VersionVector& base,
                                           WalkOutcome& walked, DiffCalculator::Retained* retained,
                                           bool unretained_move_back, std::vector<RecordedContainerDiff>& out) {
  const DiffMode entry_mode = m.mode;
  const bool forward = m.forward;
  DiffVersions v{m.from, m.to, base, entry_mode, base.empty()};
  // A movable list's elements are not looked up from the history.
  if (unretained_move_back)
    for (const Slot& slot : walked.slots)
      if (std::holds_alternative<MovableListDiffCalculator>(slot.calc))
        return std::unexpected(VornError::NotImplemented{"a movable list moved back without kept trackers"});
  // Forward differences let the states keep a later writer they hold.
  std::expected<void, VornError> failed;
  for (Slot& slot : walked.slots) {
    if (!slot.touched) continue;
    // A kept text moved forward by one op that inserts or deletes text.
    if (forward && slot.ops == 1 && (slot.sole_insert || slot.sole_delete)) {
      // Written in place: refused, the entry is dropped again.
      SequenceDiffCalculator& seq = retained->sequence(slot.idx.raw);
      out.push_back(RecordedContainerDiff{slot.idx, false, entry_mode, std::monostate{}});
      InternalDiff& sole = out.back().payload.emplace<InternalDiff>(std::in_place_type<RichtextSoleEdit>);
      if (slot.sole_insert ? seq.sole_insert_diff(log, v, slot.sole_insert->first, slot.sole_insert->second,
                                                  *std::get_if<RichtextSoleEdit>(&sole))
                           : seq.sole_delete_diff(v, *slot.sole_delete, sole))
        continue;
      out.pop_back();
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
      failed = std::unexpected(d.error());
      break;
    }
    // The difference moved once, into its place in the list.
    out.push_back(RecordedContainerDiff{slot.idx, false, entry_mode, std::monostate{}});
    out.back().payload.emplace<InternalDiff>(std::move(*d));
  }
  if (retained) retained->clear_notes();
  if (!failed) {
    out.clear();
    return std::unexpected(failed.error());
  }
  return {};
}

// Walks from the base, lowered as the walk requires, then takes the
// differences of that walk.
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
  return diff_walked(log, m, *base, walked, retained, unretained_move_back, out);
}

}  // namespace

DiffCalculator::DiffCalculator(DiffMode mode) : mode_(mode) {}
DiffCalculator::~DiffCalculator() = default;
DiffCalculator::DiffCalculator(DiffCalculator&&) noexcept = default;
DiffCalculator& DiffCalculator::operator=(DiffCalculator&&) noexcept = default;

void DiffCalculator::reset() { retained_.reset(); }

std::expected<void, VornError> DiffCalculator::keep_trackers_to(OpLog& log, const VersionVector& merged) {
  if (!retained_) {
    retained_ = std::make_unique<Retained>();
    if (!log.dag().shallow_root_vv().empty()) {
      auto root = log.dag().frontiers_to_vv(log.dag().shallow_root_frontiers());
      retained_->start = root ? std::move(*root) : VersionVector::from_persistent(log.dag().shallow_root_vv());
      retained_->fed = retained_->start;
    }
  }
  if (auto fed = retained_->feed(log, merged); !fed) {
    retained_.reset();
    return std::unexpected(fed.error());
  }
  return {};
}

std::expected<void, VornError> DiffCalculator::calc(OpLog& log, const VersionVector& from, const VersionVector& to,
                                                   std::vector<RecordedContainerDiff>& out) {
  out.clear();
  // Moving forward, the walk starts at the source and each container's
  // calculator stands in for the content before it; its cost then follows
  // the change, not the history. Otherwise the walk starts at the common
  // part and the kept trackers, which know all content, give the sequences'
  // differences.
  // An import's own move goes from where the import began to the history's
  // version, which only grew: forward with no comparison.
  const bool import_move = &to == &log.vv() && &from == log.import_start_vv();
  VersionOrder order = import_move ? VersionOrder::Greater : to.partial_cmp(from);
  bool forward = order == VersionOrder::Greater || order == VersionOrder::Equal;
  // Forward, the union of the versions is the target itself.
  std::optional<VersionVector> merged_store;
  if (!forward) {
    merged_store = from;
    merged_store->merge(to);
  }
  const VersionVector& merged = forward ? to : *merged_store;
  Retained* retained = nullptr;
  // The walk the differences come from, when the move's own walk serves.
  WalkOutcome* walked = nullptr;
  // The outcomes are made only when needed, as they are costly to set up.
  std::unique_ptr<WalkOutcome> w;
  // Kept with the trackers, when they exist, for the room of its slots. It
  // asks for the kept trackers when no walk without them runs first.
  std::unique_ptr<WalkOutcome> own_across;
  if (!retained_) own_across = std::make_unique<WalkOutcome>();
  WalkOutcome& across = retained_ ? retained_->across : *own_across;
  across.needs_trackers = true;
  // Forward, the base is the source itself: no copy of it.
  std::optional<VersionVector> base_store;
  if (!forward) base_store = meet(from, to);
  const VersionVector* base = forward ? &from : &*base_store;
  if (forward) {
    DiffVersions v{from, to, *base, DiffMode::Import, base->empty()};
    // A head of the latest version that the source already holds is one no
    // new change was built on: every new change was made beside the source,
    // and the walk from it would stop at its first step.
    bool beside = false;
    if (import_move || to == log.vv()) log.frontiers().for_each([&](ID head) { beside = beside || from.includes_id(head); });
    if (!beside) {
      w = std::make_unique<WalkOutcome>();
      if (auto first = walk(log, v, merged, nullptr, WalkScope::FromBase, *w, retained_.get()); !first)
        return std::unexpected(first.error());
    }
    if (w && !w->lower_base) {
      walked = w.get();
    } else {
      // A change made beside the source (concurrent editing): rather than
      // walking again from the fork, which grows with the history since it,
      // the kept trackers take the new ops and answer for the texts and
      // lists, and the walk covers only the changes beyond the source. Maps
      // and counters need no more: a map state keeps the later of its own
      // writer and the walked winner. The trackers are fed only once a text
      // or list needs them.
      // Kept trackers that already exist are fed and used at once, in one
      // walk when they hold no more than the source. They only ever hold
      // ops of the op log (a rollback forgets them), all of which an
      // import's source holds.
      std::expected<void, VornError> walked_across;
      if (retained_ && (import_move || from.ge(retained_->fed))) {
        walked_across = walk(log, v, merged, retained_.get(), WalkScope::ForwardChanges, across, retained_.get(), true);
        if (!walked_across) {
          retained_.reset();
          return std::unexpected(walked_across.error());
        }
        retained = retained_.get();
      } else if (!retained_) {
        walked_across = walk(log, v, merged, nullptr, WalkScope::ForwardChanges, across, nullptr);
      }
      if (walked_across && across.needs_trackers) {
        if (auto kept = keep_trackers_to(log, merged); !kept) return std::unexpected(kept.error());
        retained = retained_.get();
        walked_across = walk(log, v, merged, retained, WalkScope::ForwardChanges, across, retained);
      }
      if (!walked_across) return std::unexpected(walked_across.error());
      if (!across.needs_full_walk) {
        walked = &across;
      } else {
        retained = nullptr;
        if (!w) {
          w = std::make_unique<WalkOutcome>();
          if (auto first = walk(log, v, merged, nullptr, WalkScope::FromBase, *w, retained_.get()); !first)
            return std::unexpected(first.error());
        }
        if (!w->lower_base) fault("a move beside the source that its walk found to follow it");
        base_store = std::move(*w->lower_base);
        base = &*base_store;
      }
    }
  } else {
    if (!retained_) {
      // No kept trackers yet (a document just loaded or replayed): trackers
      // that hold the content before the common part as unknown serve a
      // move back, the content its walk's deletes name looked up in the
      // history, so it costs the ops between the versions and not the whole
      // history. What they cannot look up (anchors, a shallow root's
      // content, movable lists) falls to the kept trackers.
      if (walk_and_diff(log, MoveVersions{from, to, merged, mode_, false}, *base, nullptr, nullptr, true, out))
        return {};
    }
    if (auto kept = keep_trackers_to(log, merged); !kept) return std::unexpected(kept.error());
    retained = retained_.get();
  }
  const MoveVersions m{from, to, merged, forward ? DiffMode::Import : mode_, forward};
  auto r = walked ? diff_walked(log, m, *base, *walked, retained, false, out)
                  : walk_and_diff(log, m, *base, retained, retained_.get(), false, out);
  across.slots.clear();
  return r;
}

std::vector<RecordedContainerDiff> root_map_winners(const std::vector<Change>& changes) {
  std::vector<RecordedContainerDiff> out;
  std::vector<MapInternalDiff> maps;
  std::unordered_map<std::uint32_t, std::size_t> slot_of;
  for (const Change& c : changes) {
    for (const Op& op : c.ops) {
      const MapSet* set = op.content.as_map();
      if (!set) continue;
      auto [found, fresh] = slot_of.try_emplace(op.container.raw, out.size());
      if (fresh) {
        out.push_back(RecordedContainerDiff{op.container, false, DiffMode::Import, {}});
        maps.emplace_back();
      }
      const auto lamport = static_cast<Lamport>(c.lamport + static_cast<Lamport>(op.counter - c.id.counter));
      std::optional<MapValue>& w = maps[found->second].updated[set->key];
      if (!w || std::pair(w->lamp, w->peer) <= std::pair(lamport, c.id.peer)) w = MapValue{set->value, lamport, c.id.peer};
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i].payload = DiffPayload(InternalDiff(std::move(maps[i])));
  return out;
}

}  // namespace vorn
