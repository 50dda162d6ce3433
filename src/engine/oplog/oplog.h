#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/arena/engine_arena.h"
#include "engine/change/change.h"
#include "base/function_ref.h"
#include "engine/oplog/causal_iter.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/history_cache.h"
#include "engine/oplog/pending_changes.h"
#include "engine/oplog/vorn_dag.h"

namespace vorn {

// Per peer a counter range, read in peer order. An import mostly names a
// peer or two: those are held in place, more move to the heap.
class PeerSpans {
 public:
  using value_type = std::pair<PeerID, CounterSpan>;
  PeerSpans() = default;
  PeerSpans(const PeerSpans&) = default;
  PeerSpans& operator=(const PeerSpans&) = default;
  // A report moved from is left empty: its count must not outlive the
  // entries the move took.
  PeerSpans(PeerSpans&& o) noexcept
      : in_place_(o.in_place_), spilled_(std::move(o.spilled_)), size_(std::exchange(o.size_, 0)) {}
  PeerSpans& operator=(PeerSpans&& o) noexcept {
    if (this == &o) return *this;
    in_place_ = o.in_place_;
    spilled_ = std::move(o.spilled_);
    size_ = std::exchange(o.size_, 0);
    o.spilled_.clear();
    return *this;
  }
  const value_type* begin() const { return size_ > kInPlace ? spilled_.data() : in_place_.data(); }
  const value_type* end() const { return begin() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Adding to a peer already held keeps the smaller start and larger end.
  void add(PeerID peer, CounterSpan span) {
    // The first peer, as in most imports.
    if (size_ == 0) {
      in_place_[0] = value_type{peer, span};
      size_ = 1;
      return;
    }
    add_beside_held(peer, span);
  }

 private:
  void add_beside_held(PeerID peer, CounterSpan span);
  static constexpr std::size_t kInPlace = 2;
  std::array<value_type, kInPlace> in_place_{};
  std::vector<value_type> spilled_;
  std::size_t size_ = 0;
};

struct PeerRanges {
  PeerSpans ranges;
  void add(PeerID peer, CounterSpan span) { ranges.add(peer, span); }
  bool empty() const { return ranges.empty(); }
};

// What an import found besides the ranges it took and parked.
struct ImportChangesFlags {
  bool depends_before_shallow_root = false;
  // A change came after its peer's last op in counters but not in lamport:
  // damaged input, which no replica writes and the store cannot encode.
  bool lamport_before_own_last = false;
};

struct ImportChangesOutcome : ImportChangesFlags {
  PeerRanges applied;
  std::optional<PeerRanges> pending;
};

// What an import under rollback recording may have to undo.
struct OpLogRollbackLog {
  // Filings and removals of pending changes, in the order they happened,
  // so that they are undone newest first.
  struct PendingEvent {
    bool added = true;
    ID key;
    std::vector<PendingChange> removed;  // the list taken out under the key
  };
  std::vector<PendingEvent> pending_events;
  ChangeStoreRollbackLog change_store_log;
  ArenaCheckpoint arena_checkpoint;
};

// A parsed block, a change in it and an op of that change.
struct OpRef {
  ChangeBlockPtr block;
  std::size_t change_index = 0;
  std::size_t op_index = 0;
  const Change& change() const { return block->change(change_index); }
  const Op& op() const { return change().ops[op_index]; }
};

struct ImportCheck {
  bool has_ready_change = false;
  bool depends_before_shallow_root = false;
  bool touches_list_or_tree = false;
};

// The history store: the causal DAG, the change store, the arena, remote
// changes waiting for a dependency, and the rollback log of an import.
// Reached under its document's op-log lock.
class OpLog {
 public:
  explicit OpLog(EngineArena arena);

  EngineArena& arena() { return arena_; }
  ChangeStore& change_store() { return change_store_; }
  VornDag& dag() { return dag_; }
  const PendingChanges& pending_changes() const { return pending_; }
  // Readers lock it and follow its creation protocol before reading.
  VornMutex<HistoryCache>& history_cache() { return history_cache_; }
  std::int64_t op_count() const { return op_count_->load(); }
  std::shared_ptr<std::atomic<std::int64_t>> op_count_cell() const { return op_count_; }
  void set_merge_interval(std::int64_t seconds) { merge_interval_->store(seconds); }
  const VersionVector& vv() const { return dag_.vv(); }
  const Frontiers& frontiers() const { return dag_.frontiers(); }

  // The timestamp of the stored change that now holds the change's last
  // atom, as ChangeStore::insert_change reports it.
  std::optional<std::int64_t> insert_new_change(Change change, bool from_local);
  // A local change of one op that continues the op log's single head, its
  // peer's last op, added without building the change: what
  // insert_new_change reports. None, the op untouched and nothing changed,
  // when the change needs insert_new_change.
  std::optional<std::int64_t> append_local_op(Op& op, ID id, Lamport lamport, std::int64_t timestamp,
                                              const std::shared_ptr<const std::string>& commit_msg);
  // A refused change (see ImportChangesOutcome) is left out; the caller
  // rolls the whole import back.
  // The changes are taken, and the vector left empty but for a lone change
  // it took; its room is kept for the next update's decode (see change_room).
  ImportChangesOutcome import_changes(std::vector<Change>&& changes);
  // The same, the ranges written into the caller's empty `applied` and
  // `pending`: a document's report takes them where they are made.
  ImportChangesFlags import_changes(std::vector<Change>&& changes, PeerRanges& applied,
                                    std::optional<PeerRanges>& pending);
  // The vector of earlier imports' changes, empty or holding the last
  // import's lone change, for an update to be decoded into.
  std::vector<Change>& change_room() { return change_room_; }
  // The part of the change beyond the version, whole, sliced or none.
  std::optional<Change> trim_known_part(Change change) const;
  ImportCheck check_import(const std::vector<Change>& changes);

  // An update body, decoded and imported under rollback recording; a
  // decode failure rolls back what the decode registered and is returned.
  // On success the caller ends the recording with discard or rollback.
  std::expected<ImportChangesOutcome, VornError> import_updates(kestrane::base::ByteView body);

  // Called by an import before it changes the op log: records where the
  // DAG, the change store and the arena stood (the DAG saves what it
  // changes only when it already held history), replacing an earlier
  // record. The import ends it with discard_import_rollback or
  // rollback_import.
  void begin_import_batch();
  // The same under the caller's hold on its document's lock, which the
  // arena shares.
  void begin_import_batch(const ReentrantLock::Hold& held);
  void discard_import_rollback();
  void rollback_import();
  bool recording_import() const { return recording_import_; }
  // The version the recorded import started at; null when none records.
  const VersionVector* import_start_vv() const { return recording_import_ ? dag_.rollback_start_vv() : nullptr; }

  // The last change an import placed whole: its last id, the lamport after
  // it and the timestamp of the stored change holding it, which is what a
  // transaction opened on exactly that id would look up.
  struct PlacedTip {
    ID last;
    Lamport next_lamport = 0;
    std::int64_t timestamp = 0;
  };
  const std::optional<PlacedTip>& placed_tip() const { return placed_tip_; }
  // The lamport a change on `f` takes, as the DAG answers it; none when the
  // DAG lacks an id of `f`.
  std::optional<Lamport> frontiers_to_next_lamport(const Frontiers& f);

  // Lookups over the change store.
  std::optional<ID> id_of_lamport(PeerID peer, Lamport lamport);
  std::optional<OpRef> get_op_containing(ID id);
  std::int64_t max_timestamp_of_frontiers(const Frontiers& f);
  std::int64_t max_timestamp_of_known_frontiers(const Frontiers& f);
  // The lamport of the first counter of the last op of the change holding
  // the id; u32::MAX when unknown.
  Lamport max_lamport_at(ID id);
  Lamport max_lamport_of_frontiers(const Frontiers& f);
  Lamport min_lamport_of_frontiers(const Frontiers& f);

  // The changes between the common ancestors of two versions and their
  // union, in causal order; the iterator borrows the op log.
  CausalIteration iter_changes_causally(const VersionVector& from_vv, const Frontiers& from_frontiers,
                                        const VersionVector& to_vv, const Frontiers& to_frontiers);
  // The changes `to` holds beyond `from`, in causal order, without the
  // search for common ancestors: a step's version need not hold `from`.
  CausalChangeIter iter_changes_beyond(const VersionVector& from, const VersionVector& to);

  // Sets the op log up from an encoded store, while it is still empty.
  std::expected<void, VornError> init_from_change_store(SharedBytes bytes);
  // The same from the store's bytes imported already (`ChangeStore::import_external`).
  std::expected<void, VornError> init_from_change_store(std::unique_ptr<KvStore> imported);

 private:
  // Where an import's placing writes: the ranges taken and the flags.
  struct ImportTally {
    PeerRanges& applied;
    ImportChangesFlags& flags;
  };
  void apply_ready(Change&& change, std::vector<ID>& stack, ImportTally& out);
  // A ready change cut to its new part, of `len` atoms, at the lamport its
  // deps give; left out, and the outcome marked, when that lamport is below
  // the end of its peer's last op.
  void place_ready(Change&& change, std::size_t len, Lamport lamport, ImportTally& out);
  std::optional<std::int64_t> place_change(Change&& change, bool from_local);
  std::optional<std::int64_t> place_change(Change&& change, bool from_local, std::size_t len);
  void release_pending(std::vector<ID>& stack, ImportTally& out);
  bool lamport_follows_own_last(const Change& change, Lamport lamport);
  void file_pending(ID missing, Change change);
  // begin_import_batch but for the arena's checkpoint, which each writes
  // into the record.
  void begin_record();

  EngineArena arena_;
  std::shared_ptr<std::atomic<std::int64_t>> merge_interval_;
  ChangeStore change_store_;
  VornDag dag_;
  VornMutex<HistoryCache> history_cache_;
  PendingChanges pending_;
  std::shared_ptr<std::atomic<std::int64_t>> op_count_;
  // The record of the import under way, when recording_import_; kept
  // between imports for its room.
  OpLogRollbackLog rollback_log_;
  bool recording_import_ = false;
  std::optional<PlacedTip> placed_tip_;
  // The ids an import may release pending changes on; its room is kept.
  std::vector<ID> release_stack_;
  // The vector of the last import's changes, emptied but for a lone change
  // (see import_changes); a vector larger than this many changes is let go.
  static constexpr std::size_t kChangeRoomKept = 16;
  std::vector<Change> change_room_;
};

// The ops of a change that overlap the counters [s, e) of one causal step.
std::span<const Op> ops_overlapping(const Change& c, Counter s, Counter e);
// The op cut to the step's counters [s, e), as applied at that step: the
// step's version moves past it.
RichOp cut_to_step(const Change& c, const Op& op, Counter s, Counter e, VersionVector& vv);

// Every op of one container up to a version, in causal order, each with the
// version just before it. The version handed to the visitor is only valid
// during the call.
using ContainerOpVisitor = kestrane::base::FunctionRef<void(const VersionVector&, const RichOp&)>;
void visit_container_ops(OpLog& log, const VersionVector& target, ContainerIdx container, ContainerOpVisitor visit);

}  // namespace vorn
