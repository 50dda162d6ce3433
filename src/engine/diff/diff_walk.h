#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/reentrant_lock.h"
#include "engine/diff/container_calculators.h"
#include "engine/diff/diff_calculator.h"
#include "engine/oplog/oplog.h"

// The causal walk of the diff calculation: the changes between two versions
// in causal order, each op handed to its container's calculator, and then
// each touched container asked for its difference.

namespace vorn {

// The walk's slots, calculators and functions, named rather than
// anonymous: the kept trackers, a type with linkage, keep a walk outcome as
// a member.
inline namespace diff_walk {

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
  // The walked ops of a kept text, the first when it inserts text, and
  // the deletes when every op so far deletes: a move of that one insert, or
  // of those deletes (one deletion of text from several runs of ids is
  // several ops), reads its difference off the kept tracker.
  std::uint32_t ops = 0;
  std::optional<std::pair<IdFull, RichtextChunk>> sole_insert;
  std::vector<IdSpan> sole_deletes;
  // More deletes take the walk: the tracker's answer compares each one's
  // runs with all the others'.
  static constexpr std::uint32_t kMaxSoleDeletes = 8;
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

// The two versions of a move, their union, and the mode its differences
// carry.
struct MoveVersions {
  const VersionVector& from;
  const VersionVector& to;
  const VersionVector& merged;
  DiffMode mode;
  bool forward;
  // The caller's hold on the lock the arena shares, if any.
  const ReentrantLock::Hold* held = nullptr;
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

inline namespace diff_walk {

// Per-peer minimum: the versions' common part, itself a version.
VersionVector meet(const VersionVector& a, const VersionVector& b);

// Fills `out`, whatever it held before: the caller's outcome is never
// moved through a result. `versions`, the kept trackers when they exist,
// lend the steps their room keeps, whether or not the walk uses the
// trackers.
std::expected<void, VornError> walk(OpLog& log, const DiffVersions& v, const VersionVector& merged,
                                    DiffCalculator::Retained* retained, WalkScope scope, WalkOutcome& out,
                                    DiffCalculator::Retained* versions, bool feeding = false);

// Asks each touched container of the walk from `v.base` for its
// difference, in `v.mode`; `held` as a move's. `unretained_move_back`
// refuses, with an error, the movable lists a move back without kept
// trackers cannot answer for. `sole`, when given, empty, takes in place of
// `out` the difference of a lone text moved forward by one edit.
std::expected<void, VornError> diff_walked(OpLog& log, const DiffVersions& v, bool forward,
                                           const ReentrantLock::Hold* held, WalkOutcome& walked,
                                           DiffCalculator::Retained* retained, bool unretained_move_back,
                                           std::vector<RecordedContainerDiff>& out,
                                           std::optional<SoleTextEdit>* sole = nullptr);

// Walks from the base, lowered as the walk requires, then takes the
// differences of that walk.
std::expected<void, VornError> walk_and_diff(OpLog& log, const MoveVersions& m, const VersionVector& start_base,
                                             DiffCalculator::Retained* retained, DiffCalculator::Retained* versions,
                                             bool unretained_move_back, std::vector<RecordedContainerDiff>& out);

}  // namespace diff_walk

}  // namespace vorn
