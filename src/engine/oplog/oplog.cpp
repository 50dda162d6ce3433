#include "engine/oplog/oplog.h"

#include <algorithm>

#include "engine/common/fault.h"
#include "engine/oplog/change_store_shared.h"
#include "engine/oplog/shallow_start.h"
#include "engine/oplog/updates_body.h"
#include "engine/oplog/vorn_dag_insert.h"
#include "engine/oplog/vorn_dag_rollback.h"

namespace vorn {

void PeerSpans::add_beside_held(PeerID peer, CounterSpan span) {
  value_type* first = size_ > kInPlace ? spilled_.data() : in_place_.data();
  value_type* at = std::lower_bound(first, first + size_, peer, [](const value_type& e, PeerID p) { return e.first < p; });
  const auto index = static_cast<std::size_t>(at - first);
  if (index < size_ && at->first == peer) {
    at->second.start = std::min(at->second.start, span.start);
    at->second.end = std::max(at->second.end, span.end);
    return;
  }
  if (size_ < kInPlace) {
    std::move_backward(at, first + size_, first + size_ + 1);
    *at = value_type{peer, span};
  } else {
    if (size_ == kInPlace) spilled_.assign(in_place_.begin(), in_place_.end());
    spilled_.insert(spilled_.begin() + static_cast<std::ptrdiff_t>(index), value_type{peer, span});
  }
  ++size_;
}

OpLog::OpLog(EngineArena arena)
    : arena_(std::move(arena)),
      merge_interval_(std::make_shared<std::atomic<std::int64_t>>(0)),
      change_store_(arena_, merge_interval_),
      dag_(change_store_),
      history_cache_(HistoryCache(change_store_)),
      op_count_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

std::optional<std::int64_t> OpLog::insert_new_change(Change change, bool from_local) {
  return place_change(std::move(change), from_local);
}

std::optional<std::int64_t> OpLog::place_change(Change&& change, bool from_local) {
  const std::size_t len = change.atom_len();
  return place_change(std::move(change), from_local, len);
}

// Inline, as place_ready: one body per path, an import's and a commit's.
[[gnu::always_inline]] inline std::optional<std::int64_t> OpLog::place_change(Change&& change, bool from_local,
                                                                              std::size_t len) {
  dag_.handle_new_change(change, from_local, len);
  // One pass over the ops for the arena and the cache's question.
  bool cached = false;
  for (const Op& op : change.ops) {
    arena_.register_children_of(op);
    cached = cached || HistoryCache::keeps_op(op);
  }
  if (cached) history_cache_.lock()->record_change(change, true, true);
  auto stored_ts = change_store_.insert_change(std::move(change), true, from_local, len);
  // A remote change is placed only where it continues its peer's version,
  // which it moves on by its length: the count needs no sum over the
  // version. A local one is counted whole, as its transaction set the
  // version itself.
  if (from_local) {
    op_count_->store(dag_.op_count());
  } else {
    op_count_->store(op_count_->load(std::memory_order_relaxed) + static_cast<std::int64_t>(len));
  }
  return stored_ts;
}

[[gnu::hot]] std::optional<std::int64_t> OpLog::append_local_op(Op& op, ID id, Lamport lamport, std::int64_t timestamp,
                                                   const std::shared_ptr<const std::string>& commit_msg) {
  if (HistoryCache::keeps_op(op)) return std::nullopt;
  DagNodePtr* tail = dag_.own_tail_for(id, lamport);
  if (!tail) return std::nullopt;
  const std::size_t len = op.atom_len();
  arena_.register_children_of(op);
  auto stored_ts = change_store_.append_local_op(op, id, lamport, timestamp, commit_msg);
  if (!stored_ts) return std::nullopt;
  dag_.extend_own_tail(*tail, id, len);
  op_count_->store(dag_.op_count());
  return stored_ts;
}

std::optional<Change> OpLog::trim_known_part(Change change) const {
  auto it = dag_.vv().map().find(change.id.peer);
  if (it == dag_.vv().map().end() || change.id.counter >= it->second) return change;
  Counter t = it->second;
  if (t < change.ctr_end()) return change.slice(static_cast<std::size_t>(t - change.id.counter), change.atom_len());
  return std::nullopt;
}

void OpLog::file_pending(ID missing, Change change) {
  if (recording_import_) rollback_log_.pending_events.push_back({true, missing, {}});
  pending_.insert(nullptr, missing, std::move(change));
}

namespace {

// What a shallow history's root state holds; empty for a complete history.
VersionVector root_with_its_ops(const VornDag& dag) {
  if (dag.shallow_root_vv().empty()) return {};
  return start_with_its_ops(VersionVector::from_persistent(dag.shallow_root_vv()), dag.shallow_root_frontiers());
}

// A shallow history rebuilds no version before its root: the new part of a
// change must have the whole root, the root's own ops included, before it.
bool part_lacks_root(const VornDag& dag, const VersionVector& root_end, const Change& part) {
  if (root_end.empty()) return false;
  StrayDeps stray;
  return !change_follows_start(part, part.id.counter, part.ctr_end(), dag.shallow_root_frontiers(), root_end, stray);
}

}  // namespace

namespace {

// A peer's change mostly follows the one it sent before, which the last
// import placed: that id's lamport is at hand without a DAG look-up.
// Inline: an import asks it of every change it takes.
[[gnu::always_inline]] inline std::optional<Lamport> next_lamport_after(VornDag& dag,
                                                                         const std::optional<OpLog::PlacedTip>& tip,
                                                                         const Frontiers& f) {
  if (!tip) return dag.frontiers_to_next_lamport(f);
  if (f.as_single() == tip->last) return tip->next_lamport;
  return dag.frontiers_to_next_lamport(f, std::pair{tip->last, tip->next_lamport - 1});
}

}  // namespace

std::optional<Lamport> OpLog::frontiers_to_next_lamport(const Frontiers& f) {
  return next_lamport_after(dag_, placed_tip_, f);
}

void OpLog::apply_ready(Change&& change, std::vector<ID>& stack, ImportTally& out) {
  stack.push_back(change.id_last());
  // Only the part not yet known, cut in place.
  if (!trim_front(change, dag_.vv().get(change.id.peer))) return;
  // The same lamport rule on every path, so that every replica orders
  // concurrent values alike. The new part's deps, not the whole change's:
  // a shallow history lacks those of a change that began before its root.
  auto lamport = next_lamport_after(dag_, placed_tip_, change.deps);
  if (!lamport) fault("a ready change whose deps the DAG does not know");
  const std::size_t len = change.atom_len();
  place_ready(std::move(change), len, *lamport, out);
}

// Inline, as place_ready that asks it.
[[gnu::always_inline]] inline bool OpLog::lamport_follows_own_last(const Change& change, Lamport lamport) {
  // A ready change starts right after its peer's last op; a replica makes
  // it on a version that holds that op, so its deps give a later lamport.
  if (change.id.counter <= 0) return true;
  const ID last{change.id.peer, change.id.counter - 1};
  const std::optional<ID> one = change.deps.as_single();
  if (one ? *one == last : change.deps.contains(last)) return true;
  std::optional<Lamport> at = placed_tip_ && placed_tip_->last == last
                                  ? std::optional<Lamport>(placed_tip_->next_lamport - 1)
                                  : dag_.get_lamport(last);
  // Below a shallow root the op is not held, nor is any block it is in.
  return !at || lamport > *at;
}

// Inline: the body of an import's loop, for each change it takes.
[[gnu::always_inline]] inline void OpLog::place_ready(Change&& change, std::size_t len, Lamport lamport,
                                                      ImportTally& out) {
  if (!lamport_follows_own_last(change, lamport)) {
    out.flags.lamport_before_own_last = true;
    return;
  }
  change.lamport = lamport;
  const ID last = change.id_last_for(len);
  out.applied.add(change.id.peer, {change.id.counter, change.id.counter + static_cast<Counter>(len)});
  const Lamport next = lamport + static_cast<Lamport>(len);
  // A change split into several stored ones leaves no tip to reuse.
  if (auto stored_ts = place_change(std::move(change), false, len)) {
    placed_tip_ = PlacedTip{last, next, *stored_ts};
  } else {
    placed_tip_.reset();
  }
}

void OpLog::release_pending(std::vector<ID>& stack, ImportTally& out) {
  while (!stack.empty() && !pending_.empty()) {
    ID x = stack.back();
    stack.pop_back();
    auto& by_peer = pending_.by_peer();
    auto pit = by_peer.find(x.peer);
    if (pit == by_peer.end()) continue;
    std::vector<std::pair<Counter, std::vector<PendingChange>>> taken;
    auto& m = pit->second;
    for (auto it = m.begin(); it != m.end() && it->first <= x.counter;) {
      if (recording_import_) rollback_log_.pending_events.push_back({false, ID{x.peer, it->first}, it->second});
      taken.emplace_back(it->first, std::move(it->second));
      it = m.erase(it);
    }
    if (m.empty()) by_peer.erase(pit);
    for (auto& [key, list] : taken) {
      for (PendingChange& p : list) {
        ChangeReadiness r = check_change_readiness(dag_.vv(), p.change);
        switch (r.kind) {
          case ChangeReadiness::Kind::AlreadyApplied: break;
          case ChangeReadiness::Kind::Pending: file_pending(r.missing, std::move(p.change)); break;
          case ChangeReadiness::Kind::CanApplyDirectly: apply_ready(std::move(p.change), stack, out); break;
        }
      }
    }
  }
}

ImportChangesOutcome OpLog::import_changes(std::vector<Change>&& changes) {
  ImportChangesOutcome out;
  static_cast<ImportChangesFlags&>(out) = import_changes(std::move(changes), out.applied, out.pending);
  return out;
}

ImportChangesFlags OpLog::import_changes(std::vector<Change>&& changes, PeerRanges& applied,
                                         std::optional<PeerRanges>& pending) {
  ImportChangesFlags flags;
  ImportTally out{applied, flags};
  std::vector<ID>& stack = release_stack_;
  stack.clear();
  std::vector<Change> parked;
  std::size_t before_shallow = 0;
  // A complete history, the common case, builds no version for it.
  std::optional<VersionVector> root_end;
  if (!dag_.shallow_root_vv().empty()) root_end = root_with_its_ops(dag_);
  // With nothing waiting, a change placed here releases none: what waits
  // from now on waits for an id not known yet.
  const bool may_release = !pending_.empty();
  for (Change& change : changes) {
    // Only the part not yet known is checked and placed, cut in place.
    const Counter known = dag_.vv().get(change.id.peer);
    if (!trim_front(change, known)) continue;
    if (root_end && part_lacks_root(dag_, *root_end, change)) {
      ++before_shallow;
      continue;
    }
    // A gap in the peer's counters parks the change like a missing dep.
    const std::size_t len = change.atom_len();
    ChangeReadiness r = check_change_readiness(dag_.vv(), change, len, known);
    if (r.kind == ChangeReadiness::Kind::AlreadyApplied) continue;
    std::optional<Lamport> lamport;
    if (r.kind == ChangeReadiness::Kind::Pending || !(lamport = next_lamport_after(dag_, placed_tip_, change.deps))) {
      parked.push_back(std::move(change));
      continue;
    }
    // Cut to its new part already: what apply_ready does from here on.
    if (may_release) stack.push_back(change.id_last_for(len));
    place_ready(std::move(change), len, *lamport, out);
  }
  if (!parked.empty()) {
    pending.emplace();
    for (const Change& c : parked) pending->add(c.id.peer, {c.id.counter, c.ctr_end()});
  }
  if (!pending_.empty()) release_pending(stack, out);
  // A parked change whose dependency arrived meanwhile is applied now, and
  // what it releases with it.
  for (Change& c : parked) {
    ChangeReadiness r = check_change_readiness(dag_.vv(), c);
    if (r.kind == ChangeReadiness::Kind::Pending) {
      file_pending(r.missing, std::move(c));
    } else if (r.kind == ChangeReadiness::Kind::CanApplyDirectly) {
      apply_ready(std::move(c), stack, out);
      release_pending(stack, out);
    }
  }
  flags.depends_before_shallow_root = before_shallow > 0;
  // A lone change, mostly moved from, is kept: the next update's one-change
  // read writes over it instead of destroying it and building another.
  if (changes.size() != 1) changes.clear();
  if (changes.capacity() > kChangeRoomKept) {
    std::vector<Change>().swap(changes);
  } else {
    change_room_.swap(changes);
  }
  return flags;
}

ImportCheck OpLog::check_import(const std::vector<Change>& changes) {
  ImportCheck out;
  if (changes.empty()) return out;
  auto list_or_tree = [](const Change& c) {
    for (const Op& op : c.ops) {
      auto k = op.container.kind();
      if (!k.is_unknown() && (k.kind() == ContainerType::Kind::List || k.kind() == ContainerType::Kind::Tree))
        return true;
    }
    return false;
  };
  bool pending_touches = false;
  pending_.for_each([&](ID, const Change& c) { pending_touches = pending_touches || list_or_tree(c); });
  const VersionVector root_end = root_with_its_ops(dag_);
  for (const Change& whole : changes) {
    const Counter known = dag_.vv().get(whole.id.peer);
    if (known >= whole.ctr_end()) continue;
    // Only a change partly known is cut (copied) to its new part.
    std::optional<Change> cut;
    if (known > whole.id.counter) cut = trim_known_part(whole);
    const Change& c = cut ? *cut : whole;
    if (part_lacks_root(dag_, root_end, c)) {
      out.depends_before_shallow_root = true;
    } else if (dag_.frontiers_to_next_lamport(c.deps)) {
      out.has_ready_change = true;
      if (list_or_tree(c)) out.touches_list_or_tree = true;
    }
  }
  if (pending_touches && out.has_ready_change) out.touches_list_or_tree = true;
  return out;
}

std::expected<ImportChangesOutcome, VornError> OpLog::import_updates(kestrane::base::ByteView body) {
  begin_import_batch();
  if (auto ok = decode_updates_into(dag_.vv(), body, arena_, nullptr, change_room_); !ok) {
    rollback_import();
    return std::unexpected(ok.error());
  }
  ImportChangesOutcome out = import_changes(std::move(change_room_));
  if (out.lamport_before_own_last) {
    rollback_import();
    return std::unexpected(VornError::DecodeDataCorruptionError{});
  }
  return out;
}

void OpLog::begin_import_batch() {
  begin_record();
  rollback_log_.arena_checkpoint = arena_.checkpoint();
}

void OpLog::begin_import_batch(const ReentrantLock::Hold& held) {
  begin_record();
  arena_.checkpoint(rollback_log_.arena_checkpoint, held);
}

// Inline: one body for each public begin, an import's under its hold.
[[gnu::always_inline]] inline void OpLog::begin_record() {
  dag_.begin_rollback();
  // The record of the last import is filled again, its lists keeping their
  // room. Every end of a record empties them: only an open one replaced
  // still holds entries.
  OpLogRollbackLog& log = rollback_log_;
  if (recording_import_) {
    log.pending_events.clear();
    log.change_store_log.saved_blocks.clear();
    log.change_store_log.appended.clear();
  }
  log.change_store_log.start_vv = dag_.rollback_start_vv();
  change_store_.set_rollback_log(&log.change_store_log);
  recording_import_ = true;
}

void OpLog::discard_import_rollback() {
  dag_.discard_rollback();
  change_store_.set_rollback_log(nullptr);
  if (recording_import_) {
    // What it holds of the history goes now; the record waits for the next.
    // A one-change import mostly filed nothing and saved no block.
    OpLogRollbackLog& log = rollback_log_;
    if (!log.pending_events.empty()) log.pending_events.clear();
    if (!log.change_store_log.saved_blocks.empty()) log.change_store_log.saved_blocks.clear();
    log.change_store_log.appended.clear();
  }
  recording_import_ = false;
}

void OpLog::rollback_import() {
  if (!recording_import_) return;
  placed_tip_.reset();
  recording_import_ = false;
  OpLogRollbackLog& log = rollback_log_;
  change_store_.set_rollback_log(nullptr);
  change_store_.rollback(log.change_store_log, dag_.vv());
  dag_.rollback();
  auto& by_peer = pending_.by_peer();
  for (auto it = log.pending_events.rbegin(); it != log.pending_events.rend(); ++it) {
    if (it->added) {
      auto pit = by_peer.find(it->key.peer);
      if (pit == by_peer.end()) fault("undoing a filing that is not there");
      auto kit = pit->second.find(it->key.counter);
      if (kit == pit->second.end() || kit->second.empty()) fault("undoing a filing that is not there");
      kit->second.pop_back();
      if (kit->second.empty()) pit->second.erase(kit);
      if (pit->second.empty()) by_peer.erase(pit);
    } else {
      by_peer[it->key.peer][it->key.counter] = std::move(it->removed);
    }
  }
  // The cache may hold ops of the undone changes; it is rebuilt on need.
  history_cache_.lock()->discard();
  arena_.rollback_to(log.arena_checkpoint);
  op_count_->store(dag_.op_count());
  // What the record holds of the history goes now, as after a discard.
  log.pending_events.clear();
  log.change_store_log.saved_blocks.clear();
  log.change_store_log.appended.clear();
}

std::optional<ID> OpLog::id_of_lamport(PeerID peer, Lamport lamport) {
  auto ref = change_store_.get_change_by_lamport_lte(peer, lamport);
  if (!ref) return std::nullopt;
  const Change& c = ref->change();
  if (lamport < c.lamport || lamport >= c.lamport_end()) return std::nullopt;
  return ID{c.id.peer, c.id.counter + static_cast<Counter>(lamport - c.lamport)};
}

std::optional<OpRef> OpLog::get_op_containing(ID id) {
  auto ref = change_store_.get_parsed_block(id);
  if (!ref) return std::nullopt;
  auto i = ref->change().op_index_containing(id.counter);
  if (!i) return std::nullopt;
  return OpRef{ref->block, ref->index, *i};
}

std::int64_t OpLog::max_timestamp_of_known_frontiers(const Frontiers& f) {
  std::int64_t out = 0;
  f.for_each([&](ID id) {
    if (auto ref = change_store_.get_parsed_block(id)) out = std::max(out, ref->change().timestamp);
  });
  return out;
}

Lamport OpLog::max_lamport_at(ID id) {
  auto ref = change_store_.get_parsed_block(id);
  if (!ref) return UINT32_MAX;
  const Change& c = ref->change();
  Counter last_op = c.ops.empty() ? 0 : c.ops[c.ops.size() - 1].counter;
  return c.lamport + static_cast<Lamport>(last_op - c.id.counter);
}

Lamport OpLog::max_lamport_of_frontiers(const Frontiers& f) {
  if (f.empty()) return UINT32_MAX;
  Lamport out = 0;
  f.for_each([&](ID id) { out = std::max(out, max_lamport_at(id)); });
  return out;
}

Lamport OpLog::min_lamport_of_frontiers(const Frontiers& f) {
  if (f.empty()) return 0;
  Lamport out = UINT32_MAX;
  f.for_each([&](ID id) {
    auto ref = change_store_.get_parsed_block(id);
    out = std::min(out, ref ? ref->change().lamport : 0);
  });
  return out;
}

std::int64_t OpLog::max_timestamp_of_frontiers(const Frontiers& f) {
  std::int64_t out = 0;
  f.for_each([&](ID id) {
    auto ref = change_store_.get_parsed_block(id);
    if (!ref) fault("a frontiers id the store does not hold");
    out = std::max(out, ref->change().timestamp);
  });
  return out;
}

std::expected<void, VornError> OpLog::init_from_change_store(SharedBytes bytes) {
  auto imported = ChangeStore::import_external(std::move(bytes));
  if (!imported) return std::unexpected(imported.error());
  return init_from_change_store(std::move(*imported));
}

std::expected<void, VornError> OpLog::init_from_change_store(std::unique_ptr<KvStore> imported) {
  placed_tip_.reset();
  auto info = change_store_.import_all(std::move(imported));
  if (!info) return std::unexpected(info.error());
  if (auto ok = dag_.init_from_import(*info); !ok) return ok;
  op_count_->store(dag_.op_count());
  return {};
}

}  // namespace vorn
