#include "engine/doc/vorn_doc.h"

#include <algorithm>

#include "engine/diff/diff_calculator.h"
#include "engine/diff/linear_import.h"
#include "engine/doc/counter_handler.h"
#include "engine/doc/fast_snapshot.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/pending_roots.h"
#include "engine/doc/snapshot_export.h"
#include "engine/doc/text_handler.h"
#include "engine/encoding/blob.h"
#include "engine/encoding/value_codec.h"
#include "engine/oplog/fast_import_plan.h"
#include "engine/oplog/shallow_start.h"
#include "engine/oplog/updates_body.h"

namespace vorn {

using kestrane::base::Bytes;
using kestrane::base::ByteView;

VornDoc::VornDoc(PeerID peer, const kestrane::base::Env& env)
    : env_(&env),
      config_(Configure::default_()),
      peer_(std::make_shared<std::atomic<PeerID>>(peer)),
      oplog_(lock_, std::in_place, arena_),
      state_(lock_, std::in_place, arena_, config_.text_style_config(), std::make_shared<const PeerID>(peer)),
      txn_(lock_, std::in_place) {
  arena_.share_lock(&lock_);
  oplog_.lock()->set_merge_interval(config_.change_merge_interval->load());
}

VornDoc::~VornDoc() {
  {
    auto slot = txn_.lock();
    commit_locked(slot.hold(), *slot, CommitOptions{std::nullopt, std::nullopt, nullptr, false}, false);
  }
  // Copies of the arena that outlive the document keep their own lock.
  arena_.share_lock(nullptr);
}

void VornDoc::set_peer_id(PeerID peer) {
  auto slot = txn_.lock();
  commit_locked(slot.hold(), *slot, {}, false);
  peer_->store(peer);
  renew_txn_locked(*slot, {});
}

void VornDoc::set_auto_commit(bool on) {
  auto slot = txn_.lock();
  auto_commit_ = on;
  if (on) renew_txn_locked(*slot, {});
}

std::expected<void, VornError> VornDoc::open_txn_locked(std::optional<Transaction>& slot,
                                                       const CommitOptions& options) {
  if (auto ok = Transaction::start_into(*this, options.origin.value_or(InternalString()), slot); !ok) return ok;
  slot->set_options(options);
  return {};
}

void VornDoc::renew_txn_locked(std::optional<Transaction>& slot, const CommitOptions& options) {
  if (slot || !auto_commit_ || !can_edit()) return;
  // A detached state whose version misses this peer's last op cannot take
  // a change; the next edit reports why.
  (void)open_txn_locked(slot, options);
}

[[gnu::hot]] std::optional<CommitOptions> VornDoc::commit_locked(const ReentrantLock::Hold& held, std::optional<Transaction>& slot,
                                                   const CommitOptions& options, bool renew) {
  std::optional<CommitOptions> carry;
  if (slot && !slot->is_empty() && !slot->is_finished()) {
    // A real commit, and the next transaction opened under the same hold
    // from the version it made.
    slot->set_options(options);
    OpLog& log = oplog_.under(held);
    DocumentState& st = state_.under(held);
    const CommitTip tip = pre_commit_.is_empty() ? slot->commit_held(log, st) : commit_offered(held, slot);
    // The finished transaction is opened again in place; a start the
    // history refuses is left to the next edit to report.
    bool reopened = false;
    if (renew && auto_commit_ && can_edit())
      reopened = Transaction::start_locked(*this, log, st, InternalString(), slot, &tip).has_value();
    if (!reopened) slot.reset();
    return carry;
  }
  if (slot) {
    slot->set_options(options);
    auto r = slot->commit();
    if (!r) fault("called `Result::unwrap()` on an `Err` value");
    carry = std::move(*r);
    slot.reset();
  }
  if (renew) renew_txn_locked(slot, carry ? *carry : CommitOptions{});
  return carry;
}

namespace {

inline constexpr const char* kExportInOfferedCommit =
    "the document is committing: a pre-commit subscriber cannot export it";

}  // namespace

std::expected<Bytes, EncodeError> VornDoc::run_export(
    kestrane::base::FunctionRef<std::expected<Bytes, EncodeError>()> write) {
  auto slot = txn_.lock();
  std::optional<CommitOptions> carry =
      commit_locked(slot.hold(), *slot, CommitOptions{std::nullopt, std::nullopt, nullptr, false}, false);
  // Only a pre-commit subscriber finds the state still inside a transaction.
  if (state_.under(slot.hold()).is_in_txn()) return std::unexpected(EncodeError::InternalError{kExportInOfferedCommit});
  auto out = write();
  // Whatever the result, the automatic transaction opens again as it was.
  renew_txn_locked(*slot, carry ? *carry : CommitOptions{});
  return out;
}

void VornDoc::commit(CommitOptions options) {
  auto slot = txn_.lock();
  commit_locked(slot.hold(), *slot, options, options.immediate_renew || auto_commit_);
}

std::expected<void, VornError> VornDoc::run_in_txn(
    kestrane::base::FunctionRef<std::expected<void, VornError>(Transaction&)> f) {
  return run_in_txn_held([&](Transaction& txn, const ReentrantLock::Hold&) { return f(txn); });
}

std::optional<std::expected<void, VornError>> VornDoc::run_in_open_txn(
    kestrane::base::FunctionRef<std::expected<void, VornError>(Transaction&)> f) {
  return run_in_open_txn_held([&](Transaction& txn, const ReentrantLock::Hold&) { return f(txn); });
}

std::expected<void, VornError> VornDoc::run_in_txn_held(HeldEdit f) {
  const ReentrantLock::Hold held(lock_);
  std::optional<Transaction>& slot = txn_.under(held);
  if (!slot) {
    if (!can_edit()) return std::unexpected(VornError::AutoCommitNotStarted{});
    // The first edit without a transaction turns auto-commit on. A start
    // the history refuses is this edit's error, not a fault.
    auto_commit_ = true;
    if (auto ok = open_txn_locked(slot, {}); !ok) return ok;
  }
  return f(*slot, held);
}

std::optional<std::expected<void, VornError>> VornDoc::run_in_open_txn_held(HeldEdit f) {
  const ReentrantLock::Hold held(lock_);
  std::optional<Transaction>& slot = txn_.under(held);
  if (!slot) return std::nullopt;
  return f(*slot, held);
}

TextHandler VornDoc::get_text(std::string_view name) {
  ContainerID id = ContainerID::root(name, ContainerType::text());
  ContainerIdx idx = arena_.register_container(id);
  return TextHandler(*this, std::move(id), idx);
}

MapHandler VornDoc::get_map(std::string_view name) {
  ContainerID id = ContainerID::root(name, ContainerType::map());
  ContainerIdx idx = arena_.register_container(id);
  return MapHandler(*this, std::move(id), idx);
}

ListHandler VornDoc::get_list(std::string_view name) {
  ContainerID id = ContainerID::root(name, ContainerType::list());
  ContainerIdx idx = arena_.register_container(id);
  return ListHandler(*this, std::move(id), idx);
}

CounterHandler VornDoc::get_counter(std::string_view name) {
  ContainerID id = ContainerID::root(name, ContainerType::counter());
  ContainerIdx idx = arena_.register_container(id);
  return CounterHandler(*this, std::move(id), idx);
}

Frontiers VornDoc::oplog_frontiers() { return oplog_.lock()->frontiers(); }
VersionVector VornDoc::oplog_vv() { return oplog_.lock()->vv(); }

VersionVector VornDoc::shallow_since_vv() {
  return VersionVector::from_persistent(oplog_.lock()->dag().shallow_root_vv());
}

bool VornDoc::has_container(const ContainerID& id) {
  if (id.is_root()) return true;
  return state_.lock()->does_container_exist(id);
}

bool VornDoc::is_txn_locked() { return lock_.is_held_elsewhere(); }
Frontiers VornDoc::state_frontiers() { return state_.lock()->frontiers(); }
VersionVector VornDoc::state_vv() {
  auto log = oplog_.lock();
  Frontiers f = state_.lock()->frontiers();
  return log->dag().frontiers_to_vv(f).value_or(VersionVector{});
}

std::expected<Bytes, EncodeError> VornDoc::export_snapshot() {
  return run_export([&] { return encode_snapshot_blob(); });
}

std::expected<Bytes, EncodeError> VornDoc::encode_snapshot_blob() {
  {
    auto log = oplog_.lock();
    auto st = state_.lock();
    // The commit before ended every transaction, and a shallow history
    // always comes with its root's state.
    if (st->is_in_txn()) fault("encode_snapshot_parts: state is unexpectedly still in a transaction");
    if (!log->dag().shallow_root_vv().empty() && !st->shallow_root())
      fault("encode_snapshot_parts: shallow oplog is missing its shallow root state");
  }
  if (state_.lock()->shallow_root()) {
    // A shallow document has no whole history: its snapshot starts at its root.
    Frontiers root = oplog_.lock()->dag().shallow_root_frontiers();
    auto shallow = build_shallow_snapshot(*this, root);
    if (!shallow) return std::unexpected(shallow.error());
    return encode_fast_snapshot_blob(shallow->parts);
  }
  // A detached document's snapshot holds the latest state all the same: a
  // document loaded from it is attached at the latest version. Events not
  // yet taken stay pending for the caller; the moves record none.
  const bool was_detached = detached_;
  const Frontiers saved = state_frontiers();
  if (was_detached) {
    if (auto r = checkout_without_emitting(oplog_frontiers()); !r)
      fault("a detached document cannot move to its latest version");
  }
  SnapshotParts parts;
  {
    auto log = oplog_.lock();
    auto st = state_.lock();
    VersionVector vv = log->vv();
    Frontiers f = log->frontiers();
    parts.oplog = log->change_store().encode_all(vv, f);
    InnerStore& inner = st->store().inner();
    inner.encode();
    Bytes fr = encode_frontiers(st->frontiers());
    std::string_view key = kFrontiersKey;
    ByteView kv(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    inner.kv().set(kv, SharedBytes::copy_of(fr));
    parts.state = inner.kv().export_all();
    inner.kv().remove(kv);
  }
  if (was_detached) {
    if (auto r = restore_checkout(saved, true); !r) fault("a detached document cannot move back to its version");
  }
  return encode_fast_snapshot_blob(parts);
}

std::expected<Bytes, EncodeError> VornDoc::export_updates(const VersionVector& from) {
  return run_export([&]() -> std::expected<Bytes, EncodeError> {
    auto log = oplog_.lock();
    return write_blob_with_header<EncodeError>(EncodeMode::FastUpdates, kBlobHeaderLen, [&](Bytes& b) -> std::expected<void, EncodeError> {
      auto r = export_updates_from(*log, from, b);
      if (!r) fault("a change block writer failed on a consistent op log");
      return {};
    });
  });
}

std::expected<Bytes, EncodeError> VornDoc::export_updates_in_range(std::span<const IdSpan> spans) {
  return run_export([&]() -> std::expected<Bytes, EncodeError> {
    auto log = oplog_.lock();
    return write_blob_with_header<EncodeError>(EncodeMode::FastUpdates, kBlobHeaderLen, [&](Bytes& b) -> std::expected<void, EncodeError> {
      auto r = export_updates_in_spans(log->change_store(), spans, b);
      if (!r) fault("a change block writer failed on a consistent op log");
      return {};
    });
  });
}

std::expected<ImportStatus, VornError> VornDoc::import(ByteView blob, const InternalString& origin) {
  return import(blob, nullptr, origin);
}

std::expected<ImportStatus, VornError> VornDoc::import(ByteView blob, std::unique_ptr<KvStore> oplog,
                                                       const InternalString& origin) {
  auto header = parse_blob_header(blob);
  // The header comes checked, its checksum included.
  if (!header) return std::unexpected(header.error());
  return import_blob(*header, origin, std::move(oplog));
}

// Inline into import, as the update body's import is into this: each is
// called from one place only, once an import, and a call of each saved and
// restored a frame of its own.
[[gnu::always_inline]] inline std::expected<ImportStatus, VornError> VornDoc::import_blob(
    const BlobHeader& header, const InternalString& origin, std::unique_ptr<KvStore> oplog) {
  auto slot = txn_.lock();
  // The automatic transaction, when empty, is only finished: it opens again
  // in place after the import, as a new one would.
  std::optional<Transaction>& txn = *slot;
  const bool kept = txn && txn->is_empty() && !txn->is_finished();
  // Only a pre-commit subscriber finds the state still inside a transaction
  // once it is settled: nothing is imported then.
  bool in_offered_commit = false;
  if (kept) {
    // Its commit would hand on options the reopening drops.
    txn->finish_empty();
    state_.under(slot.hold()).end_txn();
  } else {
    commit_locked(slot.hold(), *slot, CommitOptions{std::nullopt, std::nullopt, nullptr, false}, false);
    in_offered_commit = state_.under(slot.hold()).is_in_txn();
  }
  auto body = [&]() -> std::expected<ImportStatus, VornError> {
    if (in_offered_commit) [[unlikely]]
      return std::unexpected(VornError::ImportWhenInTxn{});
    switch (header.mode) {
      case EncodeMode::FastSnapshot: return import_snapshot_body(header.body, slot.hold(), origin, std::move(oplog));
      case EncodeMode::FastUpdates: return import_updates_body(header.body, slot.hold(), origin);
      default: return std::unexpected(VornError::ImportUnsupportedEncodingMode{});
    }
  };
  std::expected<ImportStatus, VornError> r = body();
  if (kept) {
    // Opened again as open_txn_locked would, with no options and under the
    // hold this import keeps.
    if (auto_commit_ && can_edit() &&
        Transaction::resume_after_import(*this, oplog_.under(slot.hold()), state_.under(slot.hold()), txn))
      return r;
    txn.reset();
  }
  renew_txn_locked(*slot, {});
  return r;
}

std::expected<ImportStatus, VornError> VornDoc::import_snapshot_body(ByteView body, const ReentrantLock::Hold& held,
                                                                     const InternalString& origin,
                                                                     std::unique_ptr<KvStore> oplog) {
  auto sections = split_fast_snapshot_body(body);
  if (!sections) return std::unexpected(sections.error());
  bool empty;
  {
    auto log = oplog_.lock();
    auto st = state_.lock();
    empty = log->vv().empty() && log->change_store().blocks().empty() && st->frontiers().empty();
  }
  if (!empty) {
    // A document with content takes only the history, as an update.
    auto changes = decode_snapshot_oplog(arena_, sections->oplog);
    if (!changes) return std::unexpected(changes.error());
    return import_changes_locked(std::move(*changes), held, origin);
  }
  ArenaCheckpoint cp = arena_.checkpoint();
  auto log = oplog_.lock();
  auto st = state_.lock();
  auto fail = [&](VornError e) -> std::expected<ImportStatus, VornError> {
    // Back to the empty document it was.
    arena_.rollback_to(cp);
    log.replace(std::make_unique<OpLog>(arena_));
    checkout_diff_.reset();
    log->set_merge_interval(config_.change_merge_interval->load());
    st->reset_for_snapshot_import();
    return std::unexpected(std::move(e));
  };
  st->pre_txn(origin, EventTrigger::Import);
  st->reset_for_snapshot_import();
  auto ok = oplog ? log->init_from_change_store(std::move(oplog))
                 : log->init_from_change_store(SharedBytes::copy_of(sections->oplog));
  if (!ok) return fail(ok.error());
  const bool shallow = !log->dag().shallow_root_vv().empty();
  // A shallow history comes with the state at its root, and only then.
  if (shallow == sections->shallow_root.empty()) return fail(VornError::DecodeDataCorruptionError{});
  if (shallow) {
    // An op after the root that does not have the root before it was made
    // at a version the root's state cannot rebuild.
    StrayDeps stray;
    auto follows = ops_follow_start(log->change_store(), log->dag().shallow_root_frontiers(),
                                    VersionVector::from_persistent(log->dag().shallow_root_vv()), log->vv(), stray);
    if (!follows) return fail(follows.error());
    if (!*follows) return fail(VornError::DecodeDataCorruptionError{});
    auto root = std::make_shared<VornMutex<ShallowRootStore>>(
        ShallowRootStore(arena_, config_.text_style_config()));
    {
      auto g = root->lock();
      g->stored_bytes = SharedBytes::copy_of(sections->shallow_root);
      // Decoded before the document's own store, whose parent lookup the
      // arena keeps.
      auto fr = g->store.inner().decode(sections->shallow_root);
      if (!fr) return fail(fr.error());
      if (!*fr && !sections->state)
        return fail(VornError::DecodeError{"decode_snapshot: shallow root frontiers are missing"});
      if (*fr && **fr != log->dag().shallow_root_frontiers()) return fail(VornError::DecodeDataCorruptionError{});
      // Every container of the root must decode: the history cache reads
      // them later and cannot report a failure then.
      if (auto all = g->store.inner().load_all(); !all) return fail(all.error());
      for (ContainerIdx idx : g->store.inner().occupied_slots())
        if (auto one = g->store.get_state(idx); !one) return fail(one.error());
    }
    auto fr = st->store().inner().decode_layers(sections->shallow_root, sections->state);
    if (!fr) return fail(fr.error());
    st->set_shallow_root(root);
    log->history_cache().lock()->set_shallow_root(root);
    if (sections->state) {
      st->set_frontiers(log->frontiers());
    } else {
      // Only the root's state: the ops after it are replayed onto it.
      st->set_frontiers(log->dag().shallow_root_frontiers());
      auto r = move_state_locked(*log, *st, log->frontiers(), DiffMode::Checkout, origin);
      if (!r) return fail(r.error());
    }
  } else if (sections->state) {
    auto fr = st->store().inner().decode(*sections->state);
    if (!fr) return fail(fr.error());
    Frontiers f = fr->value_or(log->frontiers());
    if (!log->dag().frontiers_to_vv(f)) return fail(VornError::DecodeError{"decode_snapshot: state frontiers unknown"});
    st->set_frontiers(std::move(f));
    if (auto rec = st->record_imported_state(origin); !rec) return fail(rec.error());
  } else {
    // No state stored ("E"): the empty state is brought to the latest
    // version by replaying the whole history.
    auto r = move_state_locked(*log, *st, log->frontiers(), DiffMode::Checkout, origin);
    if (!r) return fail(r.error());
  }
  ImportStatus out;
  for (const auto& [peer, end] : log->vv().map())
    if (end > 0) out.success.add(peer, CounterSpan{0, end});
  return out;
}

[[gnu::always_inline]] inline std::expected<ImportStatus, VornError> VornDoc::import_updates_body(
    ByteView body, const ReentrantLock::Hold& held, const InternalString& origin) {
  // Decoded into the op log's room, handed on as it is: the op log takes it
  // back.
  OpLog& log = oplog_.under(held);
  std::vector<Change>& changes = log.change_room();
  if (auto ok = decode_updates_into(log.vv(), body, arena_, &held, changes); !ok)
    return std::unexpected(std::move(ok.error()));
  return import_changes_locked(std::move(changes), held, origin);
}

[[gnu::always_inline]] inline std::expected<void, VornError> VornDoc::apply_move_diffs_locked(
    DocumentState& st, const Frontiers& to_frontiers, DiffMode mode, const InternalString& origin) {
  auto r = apply_diffs_locked(st, std::move(move_diffs_), to_frontiers, mode, origin);
  // A lone edit leaves its moved-from difference, and its room, behind.
  move_diffs_.clear();
  return r;
}

std::expected<ImportStatus, VornError> VornDoc::import_changes_locked(std::vector<Change>&& changes,
                                                                      const ReentrantLock::Hold& held,
                                                                      const InternalString& origin) {
  OpLog* const log = &oplog_.under(held);
  DocumentState* const st = &state_.under(held);
  // Nothing under the hold moves the state off or back to the latest version.
  const bool detached = detached_;
  log->begin_import_batch(held);
  const std::vector<ContainerID> waiting_roots = root_containers_of_pending_changes(*log, changes);
  // New peers' whole histories that only write plain values into root maps
  // the state does not hold: the maps' values come from the batch itself,
  // with no walk over the history.
  std::optional<std::vector<RecordedContainerDiff>> direct;
  if (!detached) {
    if (auto plan = fast_import_plan(*log, changes);
        plan && std::none_of(plan->root_names.begin(), plan->root_names.end(), [&](const InternalString& name) {
          return st->store().contains(ContainerID::root_unchecked(name, ContainerType::map()));
        }))
      direct = root_map_winners(changes);
  }
  // A batch made right on the state's version reads its differences off
  // its ops, when the op log takes that batch and nothing else.
  bool linear = false;
  ID linear_last{};
  // A lone text edit's difference, for a state that records nothing: no
  // list, whether read off the batch or calculated.
  std::optional<SoleTextEdit> sole;
  std::optional<SoleTextEdit>* const sole_room = st->is_recording() ? nullptr : &sole;
  if (!detached && !direct) {
    linear = linear_import_diffs(*log, *st, changes, linear_diffs_, sole_room, held);
    if (linear) linear_last = changes.back().id_last();
  }
  // A state at the latest version of a full history stands at the op log's
  // version, which the rollback record holds: it spares the move two
  // version look-ups.
  const VersionVector* state_vv = nullptr;
  if (!detached && !direct && !linear && log->dag().shallow_root_vv().empty() && st->frontiers() == log->frontiers())
    state_vv = log->import_start_vv();
  // The report is filled where it is returned from: the op log writes its
  // ranges into it, and every return is of it, so it is built in place.
  std::expected<ImportStatus, VornError> status;
  const ImportChangesFlags outcome = log->import_changes(std::move(changes), status->success, status->pending);
  // Only a batch read as linear left differences behind: the others clear
  // nothing (a clear of the empty room is still a call).
  if (linear && (status->pending || outcome.depends_before_shallow_root || log->frontiers().as_single() != linear_last)) {
    linear = false;
    linear_diffs_.clear();
    sole.reset();
  }
  if (outcome.depends_before_shallow_root || outcome.lamport_before_own_last) {
    // Built on a version before the root, which this history cannot
    // rebuild, or damaged: the whole import is refused.
    linear_diffs_.clear();
    log->rollback_import();
    checkout_diff_.reset();
    if (outcome.lamport_before_own_last) {
      status = std::unexpected(VornError::DecodeDataCorruptionError{});
    } else {
      status = std::unexpected(VornError::ImportUpdatesThatDependsOnOutdatedVersion{});
    }
    return status;
  }
  auto undo = [&](VornError e) {
    st->drop_found_text();
    log->rollback_import();
    checkout_diff_.reset();
    status = std::unexpected(std::move(e));
  };
  if (!detached) {
    auto r = [&]() -> std::expected<void, VornError> {
      if (direct) return apply_diffs_locked(*st, std::move(*direct), log->frontiers(), DiffMode::Import, origin);
      if (linear && sole)
        return st->apply_sole_edit(sole->idx, std::move(sole->edit), log->frontiers(), DiffMode::Import);
      if (linear) {
        auto done = apply_diffs_locked(*st, std::move(linear_diffs_), log->frontiers(), DiffMode::Import, origin);
        linear_diffs_.clear();
        return done;
      }
      if (!state_vv) return move_state_locked(*log, *st, log->frontiers(), DiffMode::Import, origin);
      // The move to the op log's own version from the one the rollback
      // record holds: no version look-up, no comparison.
      if (auto diffs = checkout_diff_.calc(*log, *state_vv, log->vv(), move_diffs_, &held, sole_room); !diffs)
        return std::unexpected(diffs.error());
      if (sole) return st->apply_sole_edit(sole->idx, std::move(sole->edit), log->frontiers(), DiffMode::Import);
      return apply_move_diffs_locked(*st, log->frontiers(), DiffMode::Import, origin);
    }();
    if (!r) {
      undo(std::move(r.error()));
      return status;
    }
  }
  // A root only waiting changes name is known to the document already.
  for (const ContainerID& root : waiting_roots)
    if (auto made = st->store().get_or_create(root); !made) {
      undo(std::move(made.error()));
      return status;
    }
  log->discard_import_rollback();
  st->keep_found_text();
  return status;
}

std::expected<void, VornError> VornDoc::move_state_locked(OpLog& log, DocumentState& st, const Frontiers& to_frontiers,
                                                          DiffMode mode, const InternalString& origin) {
  auto from = log.dag().frontiers_to_vv(st.frontiers());
  auto to = log.dag().frontiers_to_vv(to_frontiers);
  if (!from || !to) return std::unexpected(VornError::FrontiersNotFound{to_frontiers.as_single().value_or(ID{})});
  // An import moves forward: the calculator's kept trackers serve it only
  // for changes made beside the state, and are fed each op once.
  auto diffs = checkout_diff_.calc(log, *from, *to, move_diffs_);
  if (!diffs) return std::unexpected(diffs.error());
  return apply_move_diffs_locked(st, to_frontiers, mode, origin);
}

namespace {

// The differences as one batch, which the state takes with its version as
// it applies them. Out of line: the lone edit most imports bring needs none
// of the batch's room.
[[gnu::noinline]] std::expected<void, VornError> apply_diffs_as_batch(DocumentState& st,
                                                                      std::vector<RecordedContainerDiff>&& diffs,
                                                                      const Frontiers& to_frontiers, DiffMode mode,
                                                                      const InternalString& origin) {
  RecordedDocDiff d;
  d.origin = origin;
  d.trigger = mode == DiffMode::Checkout ? EventTrigger::Checkout : EventTrigger::Import;
  d.diffs = std::move(diffs);
  d.new_version = to_frontiers;
  return st.apply_diff(std::move(d), mode);
}

}  // namespace

std::expected<void, VornError> VornDoc::apply_diffs_locked(DocumentState& st, std::vector<RecordedContainerDiff>&& diffs,
                                                           const Frontiers& to_frontiers, DiffMode mode,
                                                           const InternalString& origin) {
  // A lone text edit that no event records needs no batch around it.
  if (diffs.size() == 1 && !st.is_recording())
    if (auto* internal = std::get_if<InternalDiff>(&diffs[0].payload))
      if (auto* edit = std::get_if<RichtextSoleEdit>(internal))
        return st.apply_sole_edit(diffs[0].idx, std::move(*edit), to_frontiers, mode);
  return apply_diffs_as_batch(st, std::move(diffs), to_frontiers, mode, origin);
}

std::expected<void, VornError> VornDoc::checkout(const Frontiers& to) {
  auto slot = txn_.lock();
  commit_locked(slot.hold(), *slot, CommitOptions{std::nullopt, std::nullopt, nullptr, false}, false);
  auto log = oplog_.lock();
  auto st = state_.lock();
  if (log->dag().lacks_shallow_root(to)) return std::unexpected(VornError::SwitchToVersionBeforeShallowRoot{});
  auto r = move_state_locked(*log, *st, to, DiffMode::Checkout, InternalString());
  if (!r) return r;
  detached_ = true;
  return {};
}

std::expected<void, VornError> VornDoc::checkout_without_emitting(const Frontiers& to, bool to_shrink_frontiers) {
  auto log = oplog_.lock();
  auto st = state_.lock();
  if (log->dag().lacks_shallow_root(to)) return std::unexpected(VornError::SwitchToVersionBeforeShallowRoot{});
  Frontiers target = to;
  if (to_shrink_frontiers) {
    // Only the heads: an id below another one names no version of its own.
    auto heads = log->dag().shrink_frontiers(to);
    if (!heads) return std::unexpected(VornError::FrontiersNotFound{heads.error()});
    target = std::move(*heads);
  }
  // What was recorded before stays an event; the move itself records none.
  const bool recording = st->is_recording();
  if (recording) {
    st->convert_batch_into_event();
    st->set_recording(false);
  }
  auto r = move_state_locked(*log, *st, target, DiffMode::Checkout, InternalString());
  if (recording) st->set_recording(true);
  if (!r) return r;
  detached_ = true;
  return {};
}

std::expected<void, VornError> VornDoc::restore_checkout(const Frontiers& saved, bool was_detached) {
  if (state_frontiers() != saved) {
    auto r = checkout_without_emitting(saved);
    if (!r) return r;
  }
  detached_ = was_detached;
  return {};
}

std::expected<void, VornError> VornDoc::checkout_to_latest() {
  auto slot = txn_.lock();
  {
    auto log = oplog_.lock();
    auto st = state_.lock();
    auto r = move_state_locked(*log, *st, log->frontiers(), DiffMode::Checkout, InternalString());
    if (!r) return r;
  }
  detached_ = false;
  renew_txn_locked(*slot, {});
  return {};
}

std::vector<DocEvent> VornDoc::drain_state_events() { return state_.lock()->take_events(); }

VornValue VornDoc::list_value(ContainerIdx idx) {
  auto st = state_.lock();
  auto v = st->store().get_value(idx);
  if (!v) fault("internal error: a stored list state that does not decode");
  if (!*v) return VornValue::from_list({});
  return **v;
}

VornValue VornDoc::get_deep_value() {
  auto st = state_.lock();
  return st->get_deep_value(config_.hide_empty_roots->load(), *config_.hidden_roots);
}

}  // namespace vorn
