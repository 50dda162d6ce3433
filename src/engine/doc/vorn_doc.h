#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/env.h"
#include "base/function_ref.h"
#include "engine/common/error.h"
#include "engine/common/reentrant_lock.h"
#include "engine/diff/diff_calculator.h"
#include "engine/doc/commit_options.h"
#include "engine/doc/configure.h"
#include "engine/doc/export_mode.h"
#include "engine/doc/pre_commit_subscribers.h"
#include "engine/doc/transaction.h"
#include "engine/oplog/oplog.h"
#include "engine/state/document_state.h"

namespace vorn {

class TextHandler;
class MapHandler;
class ListHandler;
class CounterHandler;
struct BlobHeader;

// What an import added, per peer; and what waits for a missing dependency.
struct ImportStatus {
  // Each member built by its own constructor: a value-initialized report
  // would be zeroed whole first, once per import.
  ImportStatus() {}

  PeerRanges success;
  std::optional<PeerRanges> pending;
};

// One replicated document: its history (op log), its current state, the
// open transaction and the configuration they share. The transaction slot,
// the op log, the state and the arena's text are reached under one lock,
// which its holder may take again: an edit locks once for the slot, the
// state and its text, a commit once for the slot, the op log and the
// state. The parts' other locks (the arena's registry and values, the
// history cache's, the shallow root's, the interner's) are taken inside
// it, never around it. Pre-commit subscribers run on the committing thread
// with that lock held: they may read the document, and another thread
// waits for the commit to end. What a subscriber asks of the document it is
// offered that would change or export it finds no open transaction: an
// edit, an import, an export or a checkout is refused, a commit does nothing.
class VornDoc {
 public:
  // The peer is the caller's: the document draws no randomness.
  VornDoc(PeerID peer, const kestrane::base::Env& env);
  ~VornDoc();
  VornDoc(const VornDoc&) = delete;
  VornDoc& operator=(const VornDoc&) = delete;

  PeerID peer_id() const { return peer_->load(); }
  // Commits first: a new peer only for the next transaction.
  void set_peer_id(PeerID peer);
  const Configure& config() const { return config_; }
  ReentrantLocked<OpLog>& oplog() { return oplog_; }
  ReentrantLocked<DocumentState>& state() { return state_; }
  const kestrane::base::Env& env() const { return *env_; }
  EngineArena& arena() { return arena_; }

  bool is_detached() const { return detached_; }
  bool auto_commit() const { return auto_commit_; }
  void set_auto_commit(bool on);
  bool can_edit() const { return !detached_ || config_.detached_editing->load(); }

  // Runs f on the open transaction, opening one (and switching auto-commit
  // on) when none is open.
  std::expected<void, VornError> run_in_txn(kestrane::base::FunctionRef<std::expected<void, VornError>(Transaction&)> f);
  // Runs f on the open transaction; none, and f not run, when none is open.
  std::optional<std::expected<void, VornError>> run_in_open_txn(
      kestrane::base::FunctionRef<std::expected<void, VornError>(Transaction&)> f);
  // The same two for an edit that reaches the state and the arena below
  // them: f gets the hold on the document's lock these took, so nothing
  // under it takes the lock again.
  using HeldEdit = kestrane::base::FunctionRef<std::expected<void, VornError>(Transaction&, const ReentrantLock::Hold&)>;
  std::expected<void, VornError> run_in_txn_held(HeldEdit f);
  std::optional<std::expected<void, VornError>> run_in_open_txn_held(HeldEdit f);
  // Takes the document's lock, for a caller that runs several steps under it.
  ReentrantLock::Hold hold() { return ReentrantLock::Hold(lock_); }
  // Commits the open transaction and, with auto-commit on, opens the next.
  void commit(CommitOptions options = {});

  TextHandler get_text(std::string_view name);
  MapHandler get_map(std::string_view name);
  ListHandler get_list(std::string_view name);
  CounterHandler get_counter(std::string_view name);

  Frontiers oplog_frontiers();
  VersionVector oplog_vv();
  // The version the held history starts at; empty when the document holds
  // all of it.
  VersionVector shallow_since_vv();
  // Whether the container is known: every plain root is.
  bool has_container(const ContainerID& id);
  // Whether another thread holds the transaction slot now.
  bool is_txn_locked();
  Frontiers state_frontiers();
  VersionVector state_vv();

  // The blob of any export mode, through the per-form exports below. Each
  // commits the open transaction first and opens the automatic one again
  // afterwards, with the options an empty commit handed on.
  std::expected<kestrane::base::Bytes, EncodeError> export_(const ExportMode& mode);
  // Export: a FastSnapshot blob of the whole history and state, or a
  // FastUpdates blob of the changes beyond `from` or inside the spans.
  std::expected<kestrane::base::Bytes, EncodeError> export_snapshot();
  std::expected<kestrane::base::Bytes, EncodeError> export_updates(const VersionVector& from);
  std::expected<kestrane::base::Bytes, EncodeError> export_updates_in_range(std::span<const IdSpan> spans);
  // A blob of either mode. A failed import leaves the document as it was.
  // The events it records carry the origin.
  std::expected<ImportStatus, VornError> import(kestrane::base::ByteView blob, const InternalString& origin);
  std::expected<ImportStatus, VornError> import(kestrane::base::ByteView blob) { return import(blob, InternalString()); }
  // The same for a blob whose op-log section (of a snapshot) the caller has
  // imported already, with `ChangeStore::import_external` over that section's
  // bytes: an empty document takes that store rather than reading the
  // section again; any other import drops it.
  std::expected<ImportStatus, VornError> import(kestrane::base::ByteView blob, std::unique_ptr<KvStore> oplog,
                                                const InternalString& origin);

  // Offered every change a commit is about to add, before the history takes it.
  PreCommitSubscribers& pre_commit_subscribers() { return pre_commit_; }

  // The state at a version with the least history that reaches it; at the
  // op log's latest version when none is given.
  std::expected<kestrane::base::Bytes, EncodeError> export_state_only(const std::optional<Frontiers>& at);
  // The history from the common ancestor of `from` on, with the state there
  // (and the latest state when more than a few ops follow).
  std::expected<kestrane::base::Bytes, EncodeError> export_shallow_snapshot(const Frontiers& from);
  // A full snapshot of the document as it was at a version.
  std::expected<kestrane::base::Bytes, EncodeError> export_snapshot_at(const Frontiers& at);

  // Moves the state to another version (detaching the document), or back
  // to the latest one (attaching it again).
  std::expected<void, VornError> checkout(const Frontiers& to);
  std::expected<void, VornError> checkout_to_latest();

  // For the exports, which hold the transaction slot: a checkout that adds
  // no event (to the heads of `to` when shrinking), and the move back to a
  // saved version and detached flag.
  std::expected<void, VornError> checkout_without_emitting(const Frontiers& to, bool to_shrink_frontiers = false);
  std::expected<void, VornError> restore_checkout(const Frontiers& saved, bool was_detached);

  // The whole value: every root with its nested containers.
  VornValue get_deep_value();
  // The value of a list, movable list or tree: the empty list while the
  // state holds nothing of it.
  VornValue list_value(ContainerIdx idx);
  // The events the state made and holds; none unless it records.
  std::vector<DocEvent> drain_state_events();

 private:
  friend class Transaction;
  // Without renewal, returns what an empty commit hands on to the next
  // transaction. `held` is the caller's hold on the document's lock.
  std::optional<CommitOptions> commit_locked(const ReentrantLock::Hold& held, std::optional<Transaction>& slot,
                                             const CommitOptions& options, bool renew);
  // The real commit of the slot's transaction once its change has been
  // offered to the pre-commit subscribers.
  CommitTip commit_offered(const ReentrantLock::Hold& held, std::optional<Transaction>& slot);
  // Runs an export with the transaction slot held and settled.
  std::expected<kestrane::base::Bytes, EncodeError> run_export(
      kestrane::base::FunctionRef<std::expected<kestrane::base::Bytes, EncodeError>()> write);
  // The full snapshot, with the transaction slot held and settled.
  std::expected<kestrane::base::Bytes, EncodeError> encode_snapshot_blob();
  std::expected<void, VornError> open_txn_locked(std::optional<Transaction>& slot, const CommitOptions& options);
  // Opens the next transaction when auto-commit is on and the document can
  // be edited; one that cannot open is left to the next edit to report.
  void renew_txn_locked(std::optional<Transaction>& slot, const CommitOptions& options);
  // The import of a checked blob, its result built in place.
  std::expected<ImportStatus, VornError> import_blob(const BlobHeader& header, const InternalString& origin,
                                                     std::unique_ptr<KvStore> oplog);
  // The import's bodies, under the hold the import took.
  std::expected<ImportStatus, VornError> import_snapshot_body(kestrane::base::ByteView body,
                                                              const ReentrantLock::Hold& held,
                                                              const InternalString& origin,
                                                              std::unique_ptr<KvStore> oplog);
  std::expected<ImportStatus, VornError> import_updates_body(kestrane::base::ByteView body,
                                                             const ReentrantLock::Hold& held,
                                                             const InternalString& origin);
  // Adds the changes under the rollback guard and brings an attached state
  // along; a failure undoes both. The op log takes the changes, and `changes`
  // may be its own room: nothing of it is read after.
  std::expected<ImportStatus, VornError> import_changes_locked(std::vector<Change>&& changes,
                                                               const ReentrantLock::Hold& held,
                                                               const InternalString& origin);
  // Brings the state from its version to `to_frontiers` by the diff
  // calculation; both locks are the caller's. `origin` marks what is recorded.
  std::expected<void, VornError> move_state_locked(OpLog& log, DocumentState& st, const Frontiers& to_frontiers,
                                                   DiffMode mode, const InternalString& origin);
  // Applies the differences that bring the state to `to_frontiers`.
  std::expected<void, VornError> apply_diffs_locked(DocumentState& st, std::vector<RecordedContainerDiff>&& diffs,
                                                    const Frontiers& to_frontiers, DiffMode mode,
                                                    const InternalString& origin);
  // The same for the differences a move left in move_diffs_, which it
  // leaves empty with its room.
  std::expected<void, VornError> apply_move_diffs_locked(DocumentState& st, const Frontiers& to_frontiers,
                                                         DiffMode mode, const InternalString& origin);

  const kestrane::base::Env* env_;
  Configure config_;
  EngineArena arena_;
  std::shared_ptr<std::atomic<PeerID>> peer_;
  ReentrantLock lock_;
  ReentrantLocked<OpLog> oplog_;
  ReentrantLocked<DocumentState> state_;
  ReentrantLocked<std::optional<Transaction>> txn_;
  // Checkouts and imports keep their trackers here between moves; reached
  // under the op-log lock, reset wherever the op log loses history it was fed.
  DiffCalculator checkout_diff_{DiffMode::Checkout};
  // A linear import reads its differences into this room, kept between
  // imports; empty outside one.
  std::vector<RecordedContainerDiff> linear_diffs_;
  // A move's differences, likewise: a one-op import's list is not made and
  // freed each time.
  std::vector<RecordedContainerDiff> move_diffs_;
  std::atomic<bool> detached_{false};
  std::atomic<bool> auto_commit_{true};
  PreCommitSubscribers pre_commit_;
};

}  // namespace vorn
