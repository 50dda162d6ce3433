#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/common/reentrant_lock.h"
#include "engine/container/richtext/richtext_elem.h"
#include "engine/container/richtext/tracker/tracker.h"
#include "engine/oplog/oplog.h"
#include "engine/state/container_state.h"
#include "engine/state/list_state.h"

// The per-container calculators of the diff calculation. Each is fed the
// container's ops in causal order, every op from the walk's base version up
// to the union of the two versions, and then asked for the difference.

namespace vorn {

// The two versions of one calculation and the version the walk starts from.
struct DiffVersions {
  const VersionVector& from;
  const VersionVector& to;
  const VersionVector& base;
  DiffMode mode;
  bool full;  // the base is the empty version: every op is walked

  bool in_from(PeerID p, Counter c) const { return c < from.get(p); }
  bool in_to(PeerID p, Counter c) const { return c < to.get(p); }
  // The op at this id differs between the two versions.
  bool changes(PeerID p, Counter c) const { return in_from(p, c) != in_to(p, c); }
};

inline IdFull rich_op_id(const RichOp& r) { return IdFull{r.peer, r.lamport, r.op.counter}; }

// Text, list: a tracker over the walked ops, its walk turned into the kind's
// positional difference.
class SequenceDiffCalculator {
 public:
  SequenceDiffCalculator(ContainerIdx idx, const VersionVector& base);
  std::expected<void, VornError> apply_change(OpLog& log, const RichOp& op, const VersionVector& vv) {
    return apply_op(log, op.op, IdFull{op.peer, op.lamport, op.op.counter}, 0,
                    static_cast<std::uint32_t>(op.op.atom_len()), vv);
  }
  // The same for atoms [from, to) of an op read in place, `id` the first's:
  // the whole op, or part of a text insert, which the tracker reads as
  // offsets into it. A walk step then needs no cut copy of the op.
  std::expected<void, VornError> apply_op(OpLog& log, const Op& op, IdFull id, std::uint32_t from, std::uint32_t to,
                                          const VersionVector& vv);
  // A shallow history's text as its root state holds it, with its ids, in
  // place of unknown content: moves back can then bring deleted parts back.
  std::expected<void, VornError> seed_root_text(EngineArena& arena, const std::vector<RichtextElem>& elems);
  std::expected<void, VornError> seed_root_list(EngineArena& arena, const std::vector<ListElem>& elems);
  std::expected<InternalDiff, VornError> calculate_diff(OpLog& log, const DiffVersions& v);
  // Writes into `out` the difference of a forward move whose only op on
  // this text inserts `content` at `id`, as calculate_diff gives it; false
  // when the tracker does not show the insert as one new run (the move then
  // takes calculate_diff). Leaves the tracker at the target, or where it
  // stood when the target's elements can be counted from there. `held`, the
  // caller's hold on the lock the arena shares, spares the arena's own.
  bool sole_insert_diff(OpLog& log, const DiffVersions& v, IdFull id, RichtextChunk content, RichtextSoleEdit& out,
                        const ReentrantLock::Hold* held);
  // The same for a forward move whose only ops on this text are the
  // deletes with these op ids: false when the tracker cannot count their
  // runs where it stands, or two of them delete the same element or from
  // one leaf. Leaves the tracker where it stood.
  bool sole_delete_diff(const DiffVersions& v, std::span<const IdSpan> ops, InternalDiff& out);
  // What count_sole_deletes found the deletes to take.
  enum class SoleDeletes : std::uint8_t { Refused, OneRun, Runs };
  // sole_delete_diff's count: the difference of deletes that take one run
  // written into `edit`, that of several runs left for write_deleted_runs.
  SoleDeletes count_sole_deletes(const DiffVersions& v, std::span<const IdSpan> ops, RichtextSoleEdit& edit);
  // The difference of the several runs the last count found, as the rope
  // walk gives its deletes.
  void write_deleted_runs(RichtextRawDiff& out) const;

 private:
  // A mark's two anchors: its style, whose index the tracker's anchor
  // chunks carry, and where its end anchor goes.
  struct MarkStart {
    std::uint32_t style = 0;
    std::uint32_t end = 0;
  };
  std::expected<void, VornError> apply_style_end(OpLog& log, IdFull id);
  // The text or anchor a rope insert stands for.
  std::expected<RichtextElem, VornError> rich_insert_value(EngineArena& arena, const RopeDiffItem& item) const;
  // Content from before the walk's base that a later delete named, brought
  // back by a move back: its text or values come from the ops that
  // inserted it, one item per op. Anchors and content outside the history
  // are not looked up.
  std::expected<void, VornError> known_inserts(OpLog& log, const RopeDiffItem& item,
                                               std::vector<RopeDiffItem>& out) const;

  ContainerIdx idx_;
  // Decoded once: every op fed and every sole edit asks it.
  ContainerType::Kind kind_;
  Tracker tracker_;
  std::vector<StyleOpPtr> styles_;
  std::unordered_map<ID, MarkStart> mark_starts_;  // by the start op's id
  // Scratch of sole_delete_diff: the runs of all its deletes, and of one.
  std::vector<Tracker::DeletedRun> deleted_runs_;
  std::vector<Tracker::DeletedRun> op_runs_;
  // The last lone insert sole_insert_diff counted: the target it counted
  // at, the id just past its run, and how many elements that target holds
  // before that id. A move from exactly that target whose lone insert
  // lands right after the run's last element, or past only elements
  // deleted for good, has nothing new before it but the run: a remote peer
  // typing on beside the same local edits, or again after taking some of
  // its text back. One whose
  // lone delete takes the run's last element back deletes right before that
  // count, and the run, from its first id, ends one earlier. An op made at
  // exactly that target, a local edit or an import taken in line, moves the
  // count and the target with it.
  struct CountedInsert {
    VersionVector to;
    ID start;
    ID end;
    std::uint64_t before_end = 0;
    bool valid = false;
    // The tracker stands at `to`.
    bool at_tracker = false;
  };
  // How many elements stand before the element a lone delete takes, when
  // that is the last of the counted run; the run then ends before it.
  std::optional<std::uint64_t> take_back_counted(const DiffVersions& v, const IdSpan& op);
  // Adds the runs of the deletes after the first, whose runs deleted_runs_
  // holds, and puts them all in document order; false when their counts do
  // not hold together.
  bool merge_deleted_runs(const DiffVersions& v, std::span<const IdSpan> ops);
  // The count carried over the atoms [from, to) of an op `id` made at the
  // counted version, which the op then joins: moved as the op moves the
  // text, or dropped for an op that is no text insert or delete.
  void count_over(const ListOp& l, ID id, std::uint32_t from, std::uint32_t to);
  // An op `id` made at the counted version that inserts `n` elements at
  // `pos` or deletes `len` from `pos`.
  void count_over_insert(ID id, std::uint64_t pos, std::uint32_t n);
  void count_over_delete(ID id, std::uint64_t pos, std::uint32_t len);
  CountedInsert counted_;
};

// A movable list: its slots through a tracker, its elements' places and
// values through the latest writer seen for each.
class MovableListDiffCalculator {
 public:
  MovableListDiffCalculator(ContainerIdx idx, const VersionVector& base);
  std::expected<void, VornError> apply_change(OpLog& log, const RichOp& op, const VersionVector& vv,
                                              const DiffVersions& v);
  // The two halves of apply_change: what the op does to the elements
  // between the two versions, and to the slots the tracker keeps. A
  // calculator kept across calculations takes the second for every op and
  // the first for the ops of one calculation, cleared after it.
  void note_op(OpLog& log, const RichOp& op, const DiffVersions& v);
  std::expected<void, VornError> apply_to_tracker(OpLog& log, const RichOp& op, const VersionVector& vv,
                                                  bool checkout);
  void clear_notes() { elements_.clear(); }
  std::expected<InternalDiff, VornError> calculate_diff(OpLog& log, const DiffVersions& v);

 private:
  struct Element {
    std::optional<IdLp> pos;
    std::optional<std::pair<IdLp, VornValue>> value;
    bool touched = false;
    bool value_touched = false;
  };

  ContainerIdx idx_;
  Tracker tracker_;
  std::unordered_map<ID, IdLp> move_index_;
  std::unordered_map<IdLp, IdLp> move_slots_;  // the slot a move made -> its element
  std::unordered_map<IdLp, Element> elements_;
};

// A tree: both versions' trees rebuilt from the container's moves, then the
// nodes that differ, parents before children.
std::expected<InternalDiff, VornError> tree_diff(OpLog& log, ContainerIdx idx, const DiffVersions& v);

}  // namespace vorn
