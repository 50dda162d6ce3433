#include "engine/doc/transaction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "engine/doc/local_diff.h"
#include "engine/doc/vorn_doc.h"
#include "engine/state/container_state.h"

namespace vorn {

namespace {

// Whether `last` heads the version, and how many other heads there are (the
// last of them as well).
[[gnu::always_inline]] inline std::tuple<bool, std::size_t, ID> heads_beside(const Frontiers& f, ID last) {
  bool found = false;
  std::size_t others = 0;
  ID other{};
  f.for_each([&](ID id) {
    if (id == last) {
      found = true;
    } else {
      other = id;
      ++others;
    }
  });
  return {found, others, other};
}

}  // namespace

inline constexpr const char* kNotAText = "internal error: a text op for a container that is not a text";

Transaction::Transaction(VornDoc& doc, PeerID peer, Counter start_counter, Lamport start_lamport, Frontiers frontiers,
                         std::int64_t latest_timestamp)
    : doc_(&doc),
      frontiers_(std::move(frontiers)),
      peer_(peer),
      latest_timestamp_(latest_timestamp),
      start_counter_(start_counter),
      next_counter_(start_counter),
      start_lamport_(start_lamport),
      next_lamport_(start_lamport) {}

void Transaction::set_options(const CommitOptions& o) {
  if (o.timestamp) timestamp_ = o.timestamp;
  if (o.origin) origin_ = *o.origin;
  if (o.commit_msg) commit_msg_ = o.commit_msg;
}

std::expected<Transaction, VornError> Transaction::start(VornDoc& doc, InternalString origin) {
  std::optional<Transaction> slot;
  if (auto ok = start_into(doc, std::move(origin), slot); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*slot);
}

std::expected<void, VornError> Transaction::start_into(VornDoc& doc, InternalString origin,
                                                       std::optional<Transaction>& slot) {
  auto log = doc.oplog_.lock();
  auto st = doc.state_.lock();
  return start_locked(doc, *log, *st, std::move(origin), slot);
}

[[gnu::hot]] std::expected<void, VornError> Transaction::start_locked(VornDoc& doc, OpLog& log, DocumentState& st,
                                                         InternalString origin, std::optional<Transaction>& slot,
                                                         const CommitTip* tip) {
  if (st.is_in_txn()) return std::unexpected(VornError::DuplicatedTransactionError{});
  st.pre_txn(origin, EventTrigger::Local);
  (void)st.start_txn();
  const PeerID peer = doc.peer_->load();
  // Right after this document's own commit its end is the version.
  const bool at_tip =
      tip && tip->stored_timestamp && peer == tip->last.peer && st.frontiers().as_single() == tip->last;
  if (at_tip && slot && slot->finished_) {
    // The change just made is this peer's last op, so detached editing has
    // nothing to refuse either.
    slot->reopen(peer, tip->next_counter, tip->next_lamport, Frontiers(tip->last), *tip->stored_timestamp,
                 std::move(origin));
    return {};
  }
  return open_at_state(doc, log, st, std::move(origin), slot, at_tip ? tip : nullptr, peer, false);
}

std::expected<void, VornError> Transaction::resume_after_import(VornDoc& doc, OpLog& log, DocumentState& st,
                                                                std::optional<Transaction>& slot) {
  if (st.is_in_txn()) return std::unexpected(VornError::DuplicatedTransactionError{});
  st.pre_txn(InternalString(), EventTrigger::Local);
  (void)st.start_txn();
  const PeerID peer = doc.peer_->load();
  // Mostly the import's last change heads the version, beside at most one
  // other head, and editing is not detached: what open_in_place works out
  // then, without the rest of it.
  const auto& placed = log.placed_tip();
  const Frontiers& f = st.frontiers();
  if (placed && slot && slot->finished_) [[likely]] {
    const auto [placed_head, others, other] = heads_beside(f, placed->last);
    const Counter next = log.dag().vv().get(peer);
    if (placed_head && others <= 1 && (next == 0 || !doc.config().detached_editing->load())) {
      Transaction& t = *slot;
      Lamport lamport = placed->next_lamport;
      std::int64_t latest = std::max<std::int64_t>(0, placed->timestamp);
      if (others == 1) {
        // Looked up before restart overwrites what known_head reads; a head
        // the slot keeps already stays where it is.
        if (!t.head_ || t.head_->id != other) t.head_ = known_head(&t, log, other);
        lamport = std::max(lamport, t.head_->next_lamport);
        latest = std::max(latest, t.head_->timestamp);
      }
      t.restart(peer, next, lamport, f, latest);
      // No origin: a reset in place, with no empty string to pass.
      t.origin_ = InternalString();
      return {};
    }
  }
  return open_at_state(doc, log, st, InternalString(), slot, nullptr, peer, true);
}

Transaction::KnownHead Transaction::look_up_head(OpLog& log, ID id) {
  const Frontiers one(id);
  auto at = log.dag().frontiers_to_next_lamport(one);
  if (!at) fault("internal error: the state's version names an op the history does not hold");
  return KnownHead{id, *at, log.max_timestamp_of_frontiers(one)};
}

[[gnu::always_inline]] inline Transaction::KnownHead Transaction::known_head(const Transaction* before, OpLog& log,
                                                                              ID id) {
  if (before && before->head_ && before->head_->id == id) return *before->head_;
  if (before && before->frontiers_.as_single() == id)
    return KnownHead{id, before->start_lamport_, before->latest_timestamp_};
  return look_up_head(log, id);
}

std::expected<void, VornError> Transaction::open_at_state(VornDoc& doc, OpLog& log, DocumentState& st,
                                                          InternalString origin, std::optional<Transaction>& slot,
                                                          const CommitTip* tip, PeerID peer, bool buffers_empty) {
  return open_in_place(doc, log, st, std::move(origin), slot, tip, peer, buffers_empty);
}

[[gnu::always_inline]] inline std::expected<void, VornError> Transaction::open_in_place(
    VornDoc& doc, OpLog& log, DocumentState& st, InternalString origin, std::optional<Transaction>& slot,
    const CommitTip* tip, PeerID peer, bool buffers_empty) {
  const bool at_tip = tip != nullptr;
  const Frontiers& f = st.frontiers();
  VornDag& dag = log.dag();
  const Counter next = at_tip ? tip->next_counter : dag.vv().get(peer);
  Lamport lamport = 0;
  std::int64_t latest = 0;
  std::optional<KnownHead> slot_head;
  const auto& placed = log.placed_tip();
  // The heads beside the last change an import placed, when it is one.
  bool placed_heads = false;
  std::size_t others = 0;
  ID other{};
  if (!at_tip && placed) std::tie(placed_heads, others, other) = heads_beside(f, placed->last);
  if (at_tip) {
    lamport = tip->next_lamport;
    latest = *tip->stored_timestamp;
  } else if (placed_heads) {
    // Right after an import whose last change heads the version, alone or
    // beside others. A head the transaction in the slot knew is not looked
    // up again: the one its start version had alone, or the one it kept
    // beside an import, so a run of imports beside this replica's own last
    // change finds that change's lamport and timestamp once. What a head
    // starts never changes. A timestamp is never taken below 0, as the
    // look-up over the whole version gives.
    lamport = placed->next_lamport;
    latest = std::max<std::int64_t>(0, placed->timestamp);
    const Transaction* before = slot && slot->finished_ ? &*slot : nullptr;
    auto take = [&](const KnownHead& h) {
      lamport = std::max(lamport, h.next_lamport);
      latest = std::max(latest, h.timestamp);
    };
    if (others == 1) {
      slot_head = known_head(before, log, other);
      take(*slot_head);
    } else if (others > 1) {
      f.for_each([&](ID id) {
        if (id != placed->last) take(known_head(before, log, id));
      });
    }
  } else {
    auto at = f.empty() ? std::optional<Lamport>(0) : dag.frontiers_to_next_lamport(f);
    if (!at) fault("internal error: the state's version names an op the history does not hold");
    lamport = *at;
    latest = f.empty() ? 0 : log.max_timestamp_of_frontiers(f);
  }
  if (next > 0 && doc.config().detached_editing->load()) {
    // The new change must follow the peer's last op within this version.
    Counter last = -1;
    std::optional<VornError> refused;
    f.for_each([&](ID id) {
      if (refused) return;
      auto v = dag.get_vv(id);
      if (!v) {
        refused = VornError::FrontiersNotFound{id};
        return;
      }
      last = std::max(last, v->get(peer) - 1);
    });
    if (!refused && next != last + 1) refused = VornError::ConcurrentOpsWithSamePeerID{peer, last, next};
    if (refused) {
      st.end_txn();
      return std::unexpected(std::move(*refused));
    }
  }
  if (slot && slot->finished_ && buffers_empty) {
    slot->restart(peer, next, lamport, f, latest);
    slot->origin_ = std::move(origin);
  } else if (slot && slot->finished_) {
    slot->reopen(peer, next, lamport, f, latest, std::move(origin));
  } else {
    slot.emplace(doc, peer, next, lamport, f, latest);
    slot->origin_ = std::move(origin);
  }
  if (slot_head) slot->head_ = slot_head;
  return {};
}

[[gnu::always_inline]] inline void Transaction::restart(PeerID peer, Counter start_counter, Lamport start_lamport,
                                                       const Frontiers& frontiers, std::int64_t latest_timestamp) {
  timestamp_.reset();
  frontiers_ = frontiers;
  commit_msg_.reset();
  peer_ = peer;
  latest_timestamp_ = latest_timestamp;
  start_counter_ = next_counter_ = start_counter;
  start_lamport_ = next_lamport_ = start_lamport;
  finished_ = false;
}

[[gnu::hot]] void Transaction::reopen(PeerID peer, Counter start_counter, Lamport start_lamport,
                                      const Frontiers& frontiers, std::int64_t latest_timestamp,
                                      InternalString origin) {
  // Moved out by the commit; a moved-from run-length vector is not empty.
  local_ops_.clear();
  hints_.clear();
  restart(peer, start_counter, start_lamport, frontiers, latest_timestamp);
  origin_ = std::move(origin);
}

template <class Content>
void Transaction::record(ContainerIdx idx, Content&& content) {
  record_op(Op{OpContent(std::forward<Content>(content)), next_counter_, idx});
}

void Transaction::record_op(Op&& op) {
  std::size_t len = op.atom_len();
  if (len > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) fault("an op longer than i32");
  local_ops_.push(std::move(op));
  next_counter_ += static_cast<Counter>(len);
  next_lamport_ += static_cast<Lamport>(len);
}

namespace {

void store_hint(EditHints& hints, ContainerIdx idx, std::optional<EditHint>&& hint) {
  if (hint) {
    hints.store(idx, std::move(*hint));
  } else {
    hints.mark_unhinted(idx);
  }
}

}  // namespace

std::expected<void, VornError> Transaction::apply_local_text_op(ContainerIdx idx, ListOp content,
                                                              std::optional<EditHint> hint) {
  auto st = doc_->state_.lock();
  return apply_local_text_op(*st, idx, std::move(content), std::move(hint));
}

std::expected<void, VornError> Transaction::apply_local_text_op(DocumentState& st, ContainerIdx idx, ListOp content,
                                                              std::optional<EditHint> hint) {
  auto s = st.store().get_state_mut(idx);
  if (!s) return std::unexpected(s.error());
  auto* text = std::get_if<RichtextContainerState>(*s);
  if (!text) fault(kNotAText);
  return apply_local_text_op(*text, idx, std::move(content), std::move(hint));
}

std::expected<void, VornError> Transaction::apply_local_text_op(RichtextContainerState& text, ContainerIdx idx,
                                                              ListOp content, std::optional<EditHint> hint) {
  auto r = text.apply_local_op(ID{peer_, next_counter_}, next_lamport_, content);
  if (!r) return std::unexpected(r.error());
  store_hint(hints_, idx, std::move(hint));
  record(idx, std::move(content));
  return {};
}

std::expected<void, VornError> Transaction::apply_local_text_op(RichtextContainerState& text, ContainerIdx idx,
                                                              ListInsertText&& insert, const PlainTextHint& hint) {
  return apply_built_text_op(text, Op{OpContent(std::in_place_type<ListOp>, std::move(insert)), next_counter_, idx},
                             hint);
}

std::expected<void, VornError> Transaction::apply_local_text_op(RichtextContainerState& text, ContainerIdx idx,
                                                              const DeleteSpanWithId& del, const PlainTextHint& hint) {
  return apply_built_text_op(text, Op{OpContent(std::in_place_type<ListOp>, del), next_counter_, idx}, hint);
}

[[gnu::hot]] std::expected<void, VornError> Transaction::apply_built_text_op(RichtextContainerState& text, Op&& op,
                                                              const PlainTextHint& hint) {
  auto r = text.apply_local_op(ID{peer_, next_counter_}, next_lamport_, *op.content.as_list());
  if (!r) return std::unexpected(r.error());
  hints_.store_plain(op.container, hint);
  record_op(std::move(op));
  return {};
}

std::expected<void, VornError> Transaction::apply_local_op(ContainerIdx idx, const RawOp& raw, OpContent content,
                                                         std::optional<EditHint> hint) {
  {
    auto st = doc_->state_.lock();
    auto s = st->store().get_state_mut(idx);
    if (!s) return std::unexpected(s.error());
    RawOp r = raw;
    r.id = ID{peer_, next_counter_};
    r.lamport = next_lamport_;
    Op op{content, next_counter_, idx};
    auto applied = vorn::apply_local_op(**s, r, op);
    if (!applied) return std::unexpected(applied.error());
  }
  store_hint(hints_, idx, std::move(hint));
  record(idx, std::move(content));
  return {};
}

namespace {

// Milliseconds as a float and back, then rounded to the nearest second.
std::int64_t seconds_of(std::int64_t ms) {
  double f = static_cast<double>(ms);
  std::int64_t back = std::isnan(f) ? 0
                      : f >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                                   : static_cast<std::int64_t>(f);
  if (back > std::numeric_limits<std::int64_t>::max() - 500) return back / 1000;
  return (back + 500) / 1000;
}

}  // namespace

std::expected<std::optional<CommitOptions>, VornError> Transaction::commit() {
  if (finished_) return std::optional<CommitOptions>{};
  if (local_ops_.empty()) {
    finish_empty();
    doc_->state_.lock()->end_txn();
    CommitOptions o;
    o.timestamp = timestamp_;
    if (!origin_.empty()) o.origin = origin_;
    o.commit_msg = commit_msg_;
    o.immediate_renew = true;
    return std::optional<CommitOptions>(std::move(o));
  }
  auto log = doc_->oplog_.lock();
  auto st = doc_->state_.lock();
  (void)commit_held(*log, *st);
  return std::optional<CommitOptions>{};
}

[[gnu::always_inline]] inline std::int64_t Transaction::timestamp_now() const {
  std::int64_t ts = 0;
  if (timestamp_) {
    ts = *timestamp_;
  } else if (doc_->config().record_timestamps->load()) {
    ts = seconds_of(doc_->env().wall_clock_ms());
  }
  return ts < latest_timestamp_ ? latest_timestamp_ : ts;
}

[[gnu::hot]] CommitTip Transaction::commit_held(OpLog& log, DocumentState& st, const std::int64_t* timestamp) {
  finished_ = true;
  const std::int64_t ts = timestamp ? *timestamp : timestamp_now();
  // The ops run on from the start counter without a gap, so the change
  // ends right before the next counter.
  const ID last{peer_, next_counter_ - 1};
  // Typing: one op right after this peer's last one goes straight into its
  // stored change, before anything the general commit sets up. Events need
  // the change itself, so recording does not.
  if (!st.is_recording() && local_ops_.size() == 1 && frontiers_.as_single() == ID{peer_, start_counter_ - 1}) {
    const std::optional<std::int64_t> appended = log.append_local_op(
        local_ops_.items_mut()[0], ID{peer_, start_counter_}, start_lamport_, ts, commit_msg_);
    if (appended) {
      st.end_txn();
      st.set_frontiers(Frontiers(last));
      return CommitTip{last, next_counter_, next_lamport_, appended};
    }
  }
  auto make_change = [&] {
    Change c;
    c.ops = std::move(local_ops_);
    c.deps = std::move(frontiers_);
    c.id = ID{peer_, start_counter_};
    c.lamport = start_lamport_;
    c.timestamp = ts;
    c.commit_msg = std::move(commit_msg_);
    return c;
  };
  // The DAG takes a local change as the node of its open transaction.
  VornDag& dag = log.dag();
  auto open_dag_node = [&](const Frontiers& deps) {
    dag.pending_txn_node() = DagNode{peer_, start_counter_, start_lamport_,
                                     static_cast<std::uint64_t>(next_counter_ - start_counter_), deps, std::nullopt,
                                     false};
    dag.vv_mut().set(peer_, next_counter_);
    dag.frontiers_mut().update_on_new_change(last, deps);
  };
  std::optional<std::vector<RecordedContainerDiff>> diffs;
  std::optional<std::int64_t> stored_ts;
  if (st.is_recording()) {
    Change change = make_change();
    diffs = local_diffs(change, hints_, doc_->arena(), doc_);
    open_dag_node(change.deps);
    stored_ts = log.insert_new_change(std::move(change), true);
  } else {
    open_dag_node(frontiers_);
    // Built as the argument itself: the change is not moved on the way in.
    stored_ts = log.insert_new_change(make_change(), true);
  }
  CommitTip tip{last, next_counter_, next_lamport_, stored_ts};
  st.end_txn();
  st.set_frontiers(Frontiers(last));
  if (diffs) {
    // The commit may have set another origin than the one the transaction
    // opened with.
    st.pre_txn(origin_, EventTrigger::Local);
    RecordedDocDiff batch;
    batch.origin = origin_;
    batch.trigger = EventTrigger::Local;
    batch.diffs = std::move(*diffs);
    batch.new_version = log.frontiers();
    st.record_diff(std::move(batch));
  }
  return tip;
}

[[gnu::cold]] std::int64_t Transaction::commit_timestamp() const { return timestamp_now(); }

}  // namespace vorn
