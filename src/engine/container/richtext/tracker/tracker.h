#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/container/richtext/tracker/crdt_rope.h"
#include "engine/container/richtext/tracker/fugue_span.h"
#include "engine/container/richtext/tracker/id_to_cursor.h"
#include "engine/version/version_vector.h"

namespace vorn {

// Replays the text, list and movable-list ops of one container in causal
// order and reports the difference between two versions. Every element ever
// inserted stays in the rope; versions differ only in span statuses.
//
// Positions come from peers through the diff calculator, so the op entry
// points check them against the current version and fail with an error,
// changing nothing, instead of breaking the rope's invariants.
class Tracker {
 public:
  static constexpr std::uint32_t kUnknownLen = UINT32_MAX / 4;

  // One change of activation for the elements of `id_span` inside `leaf`.
  struct LeafUpdate {
    LeafIndex leaf;
    IdSpan id_span;
    std::optional<bool> set_future;
    std::int16_t delete_times_diff = 0;
  };

  Tracker();

  std::expected<void, VornError> insert(IdFull op_id, std::uint32_t pos, RichtextChunk content);
  // Known content ahead of a fresh tracker's unknown span, in document
  // order, outside every version it tracks: the content of a shallow root.
  // Document order is not id order there, so the ids are indexed once all
  // of it is placed.
  struct SeedSpan {
    IdFull id;
    RichtextChunk content;
  };
  std::expected<void, VornError> seed(const std::vector<SeedSpan>& spans);
  std::expected<void, VornError> delete_(ID op_id, ID target_start, std::uint32_t pos, std::uint32_t len,
                                         bool reversed);
  std::expected<void, VornError> move_item(IdFull op_id, ID deleted_id, std::uint32_t from_pos, std::uint32_t to_pos);
  // True when the tracker stood at `vv` already and nothing switched.
  bool checkout(const VersionVector& vv, bool on_diff_status) {
    // The version the tracker stands at, as a causal replay asks for it
    // before most ops: no call for the switch.
    if (!on_diff_status && vv.same_in_order(current_vv_)) return true;
    return switch_to(vv, on_diff_status);
  }
  // Checks out `from`, writes `to` into the diff statuses and walks the rope.
  RopeDiffWalk diff(const VersionVector& from, const VersionVector& to);
  // The difference from the empty version to `to`, the items diff's walk
  // would give: every span active at `to` inserted, in order. None where
  // the unknown content would need a retain or a delete; the tracker is
  // left at `to`.
  std::optional<std::vector<RopeDiffItem>> diff_from_empty(const VersionVector& to);
  // How many elements `to` holds before `at`, worked out from the spans a
  // checkout to `to` would switch, the tracker left at its version. None
  // when `to` lacks part of the current version or would switch the span
  // at `at`. A run of imports beside local edits then retreats those edits
  // once for the run, not once and back again per import.
  std::optional<std::uint64_t> active_before_at(const VersionVector& to, Cursor at);
  // One leaf's elements that a delete takes away between two versions:
  // how many elements the later version holds before them, and how many.
  struct DeletedRun {
    std::uint64_t before = 0;
    std::uint32_t len = 0;
    LeafIndex leaf;
  };
  // The runs a delete op this tracker applied takes away from `to` without
  // it, in document order, one per piece of a leaf as a rope walk between
  // the two would give them, worked out like active_before_at and with the
  // tracker left at its version. The op must be the only thing `to` holds
  // beyond that source on this tracker's ids. False when `to` lacks part of
  // the current version or the op, or the op's record is not whole.
  bool deleted_runs_at(const VersionVector& to, const IdSpan& op, std::vector<DeletedRun>& out);
  // Whether the delete op this tracker applied with these ids took `target`
  // and nothing else.
  bool deleted_just(const IdSpan& op, ID target) const;

  // Activation machinery.
  void forward_updates(const IdSpan& span, std::vector<LeafUpdate>& out) const;
  void retreat_updates(const IdSpan& span, std::vector<LeafUpdate>& out) const;
  void batch_update(std::vector<LeafUpdate> updates, bool on_diff_status);
  void update_insert_by_split(std::span<const LeafIndex> leaves);

  const CrdtRope& rope() const { return rope_; }
  CrdtRope& rope_mut() { return rope_; }
  const IdToCursor& id_to_cursor() const { return id_to_cursor_; }
  // The leaf holding an inserted element, as the id index finds it; the
  // span the last insert placed is looked at first.
  std::optional<LeafIndex> leaf_of(ID id) const;
  // Where the run of `n` elements inserted from `id` starts, when one span
  // present at the current version holds all of it; the span the last
  // insert placed is looked at first.
  std::optional<Cursor> present_run(ID id, std::uint32_t n) const {
    // Inline: an import asks it for its own insert, found in the last span
    // placed.
    const RopeTree& tree = rope_.tree();
    std::optional<LeafIndex> leaf = last_insert_;
    const FugueSpan* s = leaf ? tree.get_elem(*leaf) : nullptr;
    if (!run_in(s, id, n)) {
      leaf = id_to_cursor_.leaf_of(id);
      s = leaf ? tree.get_elem(*leaf) : nullptr;
      if (!run_in(s, id, n)) return std::nullopt;
    }
    if (!s->is_activated()) return std::nullopt;
    return Cursor{*leaf, static_cast<std::uint32_t>(id.counter - s->id.counter)};
  }
  // Whether `id` is the element right before `at`, past elements deleted
  // at the current version, which every later version keeps deleted: what
  // a later version holds through `id` it then holds before `at`, less
  // what is new between them.
  bool follows(ID id, Cursor at) const;
  const VersionVector& applied_vv() const { return applied_vv_; }
  const VersionVector& current_vv() const { return current_vv_; }
  void set_versions(VersionVector applied, VersionVector current);
  // Elements present in the current version.
  std::uint32_t len() const { return rope_.active_len(); }
  // The present known (not unknown-peer) spans in order, for checks.
  std::vector<FugueSpan> active_spans() const;

 private:
  // checkout, once the tracker is not found at `vv` already.
  bool switch_to(const VersionVector& vv, bool on_diff_status);
  // Whether span `s` holds the `n` elements from `id`.
  static bool run_in(const FugueSpan* s, ID id, std::uint32_t n) {
    return s && s->id.peer == id.peer && id.counter >= s->id.counter &&
           std::int64_t{id.counter} - s->id.counter + n <= s->len();
  }
  void collect(const IdSpan& span, bool forward, std::vector<LeafUpdate>& out) const;
  void add_target_updates(const IdSpan& target, std::int16_t diff, std::vector<LeafUpdate>& out) const;
  void forward_peer_to(PeerID peer, std::int64_t end);
  // batch_update on the caller's vector, sorted in place.
  void apply_updates(std::vector<LeafUpdate>& updates, bool on_diff_status);
  // forward_updates_ becomes the switch from the current version up to
  // `to`, sorted by leaf; false when `to` lacks part of the current version.
  bool collect_forward_to(const VersionVector& to);
  // forward_spans_ becomes what `to` holds beyond the current version, by
  // peer; false when `to` lacks part of the current version.
  bool forward_spans_to(const VersionVector& to);
  // forward_spans_to past its check, for a caller that made it.
  void collect_forward_spans(const VersionVector& to);
  // Whether forward_updates_ is the switch over forward_spans_.
  bool forward_stands() const;
  // forward_updates_ becomes the switch from `to` back up to the current
  // version, from the updates of the retreat down to `to`, which it sorts
  // by leaf as apply_updates would.
  void seed_forward(const VersionVector& to, std::vector<LeafUpdate>& retreat);
  // Moves forward_updates_' elements that a cut put in `to`, the ids it
  // holds, after them, setting `moved` when one moved; false when an
  // update runs backwards.
  bool carry_forward(const IdSpan& ids, LeafIndex to, bool& moved);
  // The elements `to` holds before `at`, from the switch collect_forward_to
  // left; none when the switch changes the leaf before `at`'s offset.
  std::optional<std::uint64_t> count_before(Cursor at);
  // An update of one leaf, in offsets inside its span.
  struct LocalUpdate {
    std::int64_t lo, hi;
    const LeafUpdate* u;
  };

  CrdtRope rope_;
  IdToCursor id_to_cursor_;
  VersionVector applied_vv_;
  VersionVector current_vv_;
  // Scratch buffers the checkouts reuse, so a small move allocates nothing;
  // their contents mean nothing between calls.
  std::vector<LeafUpdate> checkout_updates_;
  std::vector<std::pair<LeafIndex, RopeCache>> leaf_diffs_;
  std::vector<LocalUpdate> local_updates_;
  std::vector<std::int64_t> cuts_;
  std::vector<std::pair<LeafIndex, FugueSpan>> set_aside_;
  std::vector<LeafIndex> moved_leaves_;
  mutable std::vector<IdCursorItem> span_items_;
  mutable std::vector<IdCursorItem> target_items_;
  std::vector<LeafUpdate> op_updates_;
  std::vector<IdSpan> deleted_spans_;  // scratch of delete_
  // The last one-element delete placed and the element it took, which
  // deleted_just is asked about next when a peer takes back what it just
  // typed: a placed delete's record never changes.
  std::optional<std::pair<ID, ID>> last_single_delete_;
  // The switch collect_forward_to worked out last and the spans it covers.
  // The spans' ops are fed, and their effects stay in the elements they
  // name, so the same spans give the same switch. Each update lies inside
  // one leaf's span and a cut moves the updates with the elements; a cut
  // they cannot follow leaves forward_cuts_ behind leaf_cuts_.
  std::vector<LeafUpdate> forward_updates_;
  std::vector<IdSpan> forward_for_;
  std::vector<IdSpan> forward_spans_;
  std::uint64_t forward_cuts_ = 0;
  std::uint64_t leaf_cuts_ = 0;
  bool forward_valid_ = false;
  // Where the last insert placed its span: an import asks next where its
  // own insert went.
  std::optional<LeafIndex> last_insert_;
  // Scratch of count_before: the ancestors of the leaf it counts up to.
  std::vector<std::pair<Index, std::uint8_t>> order_chain_;
};

// vv[peer] = max(vv[peer], end), the end clamped to the counter range.
void vv_raise(VersionVector& vv, PeerID peer, std::int64_t end);

}  // namespace vorn
