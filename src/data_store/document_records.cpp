// Loading a document from its snapshot and delta records, and writing them:
// commit, compaction and flush.

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "data_store/data_layer.h"
#include "data_store/names.h"
#include "data_store/snapshot_records.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "protocol_api/event/data_events.h"

namespace kestrane::data_store {

using protocol::ProtocolError;

namespace {

// Clamps at the maximum instead of wrapping, so a byte total compared against compaction
// thresholds cannot fall back to a small number. The test subtracts first and so cannot overflow
// itself: with a = max - 2 and b = 5, a is above max - 5 and the result is max.
std::uint64_t sat_add_u64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Document records are never deleted on read: a record that cannot be read
// now stays for a later run, and its document may not be compacted.
persistence::DeleteBudget keep_every_record() {
  persistence::DeleteBudget budget;
  budget.enforce = true;
  return budget;
}

// Without a host listener this does nothing. load_doc calls it last, once the document is
// registered, so a listener that looks the document up finds it.
void report_unreadable(const DataContext& ctx, const std::string& space, const std::string& doc) {
  if (!ctx.emit) return;
  protocol::event::DataDocUnsyncable e;
  e.space_id = space;
  e.doc_id = doc;
  e.reason = "stored_record_unreadable";
  ctx.emit(protocol::ProtocolEvent(std::move(e)));
}

// Packs eight random bytes with the first as the most significant: six zero bytes, then 1 and 2,
// give 258. Each load draws its own id, so edits of this run are not made under the peer id of an
// earlier one, short of a 64-bit collision.
vorn::PeerID new_peer_id(base::Env& env) {
  std::array<std::uint8_t, 8> bytes{};
  env.random_bytes(bytes);
  vorn::PeerID peer = 0;
  for (std::uint8_t b : bytes) peer = (peer << 8) | b;
  // The engine keeps the largest peer for itself.
  return peer == std::numeric_limits<vorn::PeerID>::max() ? peer - 1 : peer;
}

}  // namespace

// Builds the document in a local handle, snapshot first and then the deltas in rising number, and
// registers it only at the end. A failure on the way therefore leaves no half-loaded entry, and a
// later call starts over.
std::expected<void, ProtocolError> DataLayer::load_doc(const DataContext& ctx, const ProviderRef& provider,
                                                       const std::string& space, const std::string& doc) {
  // A loaded document is left as it is, which keeps its unstored edits and makes repeated calls
  // cheap.
  if (find_entry(space, doc)) return {};
  open_space(ctx, provider, space);
  if (is_marked_removed(space, doc))
    return std::unexpected(ProtocolError::invalid_state(
        fmt::format("document {}/{} was removed; create it again to reuse the name", space, doc)));
  base::Env& env = ctx.env ? *ctx.env : *env_;
  auto handle = std::make_unique<DocHandle>(*env_, new_peer_id(env));
  const persistence::PersistContext pctx = persist_context(ctx, provider);
  // Cleared whenever a stored record did not go wholly into the handle. Compacting replaces the
  // snapshot and deletes the delta records, so it would destroy what the handle lacks.
  // `unreadable` is narrower: it marks records lost for good, which the host is told about.
  bool compaction_allowed = true;
  bool unreadable = false;
  std::optional<std::uint64_t> snapshot_len;

  auto snap = read_snapshot_record(pctx, *provider, space, doc);
  if (!snap) return std::unexpected(text_error("failed to read document: " + snap.error().display()));
  // A skipped snapshot may be readable in a later session, so the load fails. A permanently
  // unreadable one lets the load go on with whatever the deltas still hold.
  if (std::holds_alternative<SnapshotSkipped>(*snap))
    return std::unexpected(text_error(fmt::format("document {}/{} could not be read this session", space, doc)));
  std::uint64_t snapshot_generation = 0;
  if (std::holds_alternative<SnapshotUnreadable>(*snap)) {
    KLOG_WARN(kDataTarget, "Document snapshot is permanently unreadable", {"space", space}, {"doc", doc});
    compaction_allowed = false;
    unreadable = true;
  } else if (auto* found = std::get_if<SnapshotFound>(&*snap)) {
    // An error here ends the load, while an undecodable delta further down is only passed over.
    // Changes held back for missing predecessors merely rule out compaction.
    auto pending = handle->import(found->blob);
    if (!pending) return std::unexpected(pending.error().into_protocol_error());
    snapshot_len = found->blob.size();
    snapshot_generation = found->generation;
    if (*pending) {
      KLOG_WARN(kDataTarget, "Document snapshot did not fully apply", {"space", space}, {"doc", doc});
      compaction_allowed = false;
    }
  }

  // A listing that fails leaves the delta records unknown; going on could
  // number new records over stored ones, so the load fails instead.
  auto listed = provider->list_keys(kDeltaKeyType);
  if (!listed) return std::unexpected(text_error("failed to read document: " + listed.error().display()));
  // Keys of other documents yield no number and drop out. Sorting replays the deltas in the order
  // they were numbered, and removing repeats keeps a number listed twice from being counted twice
  // in the log size and delta count.
  std::vector<std::uint64_t> seqs;
  for (const auto& key : *listed)
    if (auto seq = parse_delta_seq(key, space, doc)) seqs.push_back(*seq);
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());

  std::uint64_t next_seq = 0;
  std::uint64_t delta_bytes = 0;
  std::uint32_t delta_count = 0;
  for (std::uint64_t n : seqs) {
    // Advanced before the record is read, so unreadable records keep their numbers too and no
    // later commit writes over them. Records 0, 1 and 4 give 5; at the largest number it stays put
    // rather than wrapping to 0.
    next_seq = std::max(next_seq, n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1);
    // A fresh budget for each record, so nothing one read does to it carries over to the next.
    persistence::DeleteBudget budget = keep_every_record();
    auto rec = persistence::load_protocol_state_record(pctx, *provider, kDeltaKeyType, delta_key_id(space, doc, n),
                                                       &budget);
    if (!rec)
      return std::unexpected(text_error(
          fmt::format("failed to read delta {} of document {}/{}: {}", n, space, doc, rec.error().display())));
    if (std::holds_alternative<persistence::ReadSkipped>(*rec))
      return std::unexpected(
          text_error(fmt::format("delta {} of document {}/{} could not be read this session", n, space, doc)));
    auto* found = std::get_if<persistence::ReadFound>(&*rec);
    // The record was listed but gave no value. Either way its changes are absent and compaction is
    // off, but only a dropped record counts as unreadable for the host.
    if (!found) {
      KLOG_WARN(kDataTarget, "Document delta is missing or unreadable", {"space", space}, {"doc", doc},
                {"seq", std::to_string(n)});
      compaction_allowed = false;
      if (std::holds_alternative<persistence::ReadDropped>(*rec)) unreadable = true;
      continue;
    }
    // Counted before the import, because a delta that fails to decode still takes up room in the
    // stored log.
    delta_bytes = sat_add_u64(delta_bytes, found->value.size());
    if (delta_count < std::numeric_limits<std::uint32_t>::max()) ++delta_count;
    auto pending = handle->import(found->value);
    if (!pending) {
      KLOG_WARN(kDataTarget, "Skipping undecodable document delta", {"space", space}, {"doc", doc},
                {"seq", std::to_string(n)}, {"error", pending.error().display()});
      compaction_allowed = false;
    } else if (*pending) {
      KLOG_WARN(kDataTarget,
                "Document delta is waiting on a predecessor that never arrived; compaction is disabled for this "
                "document",
                {"space", space}, {"doc", doc}, {"seq", std::to_string(n)});
      compaction_allowed = false;
    }
  }

  // All the handle holds at this point came from storage. Marking it keeps the next commit down to
  // edits made after the load, rather than writing the loaded history again.
  handle->mark_persisted();
  std::uint64_t compacted = 0;
  // A snapshot holding history says little of the content's size: one that
  // large is measured at once rather than by every commit after the load.
  if (snapshot_len && *snapshot_len != 0 && *snapshot_len < kSizeWarning) {
    // A snapshot of 500000 bytes is taken as the content size unmeasured; one of 786432 or more,
    // an empty one or none at all goes to the measurement below.
    compacted = *snapshot_len;
  } else {
    auto blob = handle->export_shallow_snapshot();
    if (!blob) return std::unexpected(blob.error().into_protocol_error());
    compacted = blob->size();
  }
  handle->compacted_size = compacted;
  handle->bytes_since_measure = delta_bytes;
  handle->deltas_since_compaction = delta_count;
  spaces_[space].insert(doc);
  DocEntry entry;
  entry.next_seq = next_seq;
  entry.log_bytes = delta_bytes;
  entry.compacted_bytes = compacted;
  entry.handle = std::move(handle);
  entry.compaction_allowed = compaction_allowed;
  entry.snapshot_bytes = snapshot_len.value_or(0);
  entry.snapshot_generation = snapshot_generation;
  docs_.emplace(DocKey{space, doc}, std::move(entry));
  if (unreadable) report_unreadable(ctx, space, doc);
  return {};
}

namespace {

// `origin` is the space of a peer's change, none for this device's edits.
void raise_changed(const DataContext& ctx, const std::string& space, const std::string& doc, std::uint64_t bytes,
                   const std::optional<std::string>& origin) {
  if (!ctx.emit) return;
  protocol::event::DataChanged changed;
  changed.space_id = space;
  changed.doc_id = doc;
  // The length of the delta when one was written, otherwise that of the snapshot that carried the
  // change.
  changed.delta_bytes = bytes;
  changed.by = origin ? protocol::DocChangedBy::Peer : protocol::DocChangedBy::Local;
  ctx.emit(protocol::ProtocolEvent(std::move(changed)));
}

}  // namespace

// Stores the unstored changes as one delta record, or as a snapshot when a delta cannot carry
// them, then updates the counters, notifies the host, compacts if it is due and settles the size
// status. DocumentTooLarge comes only after the change is stored, so callers must not take it for
// a failed write. The entry is looked up again after calls that may have replaced or dropped it.
std::expected<void, ProtocolError> DataLayer::commit_doc(const DataContext& ctx, const ProviderRef& provider,
                                                         const std::string& space, const std::string& doc,
                                                         const std::optional<std::string>& origin) {
  DocEntry* entry = find_entry(space, doc);
  if (!entry) return {};
  // A document a peer's trimmed snapshot replaced holds nothing an updates
  // blob from the stored version could carry: it is stored as a snapshot.
  if (!entry->handle->persisted_reaches_root()) {
    // Has to be asked here, because compact_doc answers success without writing anything when
    // compaction is not allowed, and the change would then be announced as stored.
    if (!entry->compaction_allowed)
      return std::unexpected(text_error(fmt::format(
          "document {}/{} took a trimmed snapshot, and its delta log is incomplete so it cannot be stored", space,
          doc)));
    if (auto compacted = compact_doc(ctx, provider, space, doc); !compacted) return compacted;
    entry = find_entry(space, doc);
    if (!entry) return std::unexpected(text_error("document vanished during flush"));
    raise_changed(ctx, space, doc, entry->snapshot_bytes, origin);
    if (ctx.committed) ctx.committed(CommitNotice{space, doc, base::ByteView{}, true, origin});
    return {};
  }
  auto committed = entry->handle->commit();
  if (!committed) return std::unexpected(committed.error().into_protocol_error());
  // No new edits: no record, no event and no size check.
  if (!*committed) return {};
  // Refers into `committed`, which lives to the end of the function, so the notice further down
  // can view these bytes even if the entry has gone by then.
  const DocDelta& delta = **committed;
  const std::uint64_t len = delta.bytes.size();
  const std::uint64_t n = entry->next_seq;
  // The limit itself still fits: 4194304 bytes become a delta record, 4194305 go through
  // compaction.
  const bool as_delta = len <= kDeltaRecordLimit;
  if (as_delta) {
    auto written = persistence::persist_protocol_state_record(persist_context(ctx, provider), *provider,
                                                              kDeltaKeyType, delta_key_id(space, doc, n), delta.bytes);
    if (!written) {
      // The commit already moved the handle's stored version forward. Without stepping it back,
      // the next commit would start after these edits and they would never reach storage.
      if (DocEntry* again = find_entry(space, doc)) again->handle->rollback_last_commit();
      return std::unexpected(text_error("failed to persist document delta: " + written.error().display()));
    }
  } else {
    if (!entry->compaction_allowed) {
      // Nothing has been written yet, so the edits go back to being unstored and a later commit
      // can pick them up.
      entry->handle->rollback_last_commit();
      return std::unexpected(text_error(fmt::format(
          "commit for document {}/{} is {} bytes, over the {} byte record limit, and its delta log is incomplete so "
          "it cannot be compacted instead",
          space, doc, len, kDeltaRecordLimit)));
    }
    KLOG_WARN(kDataTarget, "Commit is too large for one delta record; compacting instead", {"space", space},
              {"doc", doc}, {"delta_bytes", std::to_string(len)});
    if (auto compacted = compact_doc(ctx, provider, space, doc); !compacted) {
      if (DocEntry* again = find_entry(space, doc)) again->handle->rollback_last_commit();
      return compacted;
    }
  }
  entry = find_entry(space, doc);
  if (!entry) return std::unexpected(text_error("document vanished during flush"));
  if (as_delta) {
    // The number moves on only after a successful write, so a failed one leaves no gap. On the
    // snapshot path store_snapshot has already set the log size to zero.
    entry->next_seq = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
    entry->log_bytes = sat_add_u64(entry->log_bytes, len);
  }
  auto check = entry->handle->measure_size();
  if (!check) return std::unexpected(check.error().into_protocol_error());
  // Without a new measurement the earlier figure stands.
  if (check->measured) entry->compacted_bytes = *check->measured;
  // Decided before the host is notified but acted on afterwards, so listeners learn of the delta
  // before any compaction. A commit that was just stored as a snapshot needs no second one. The
  // costlier question, which may ask what the peers hold, comes last.
  const bool compact_now = as_delta && entry->compaction_allowed &&
                           should_compact(entry->log_bytes, entry->compacted_bytes,
                                          entry->handle->deltas_since_compaction) &&
                           compaction_pays(ctx, space, doc, *entry);
  raise_changed(ctx, space, doc, len, origin);
  if (ctx.committed) ctx.committed(CommitNotice{space, doc, as_delta ? base::ByteView(delta.bytes) : base::ByteView{},
                                                !as_delta, origin});
  // The listeners above may have removed the document. Its delta is already stored, so that counts
  // as success.
  entry = find_entry(space, doc);
  if (!entry) return {};
  if (compact_now) {
    // The delta is stored: a compaction that fails now loses nothing, so it
    // is told to the host rather than failing the flush.
    if (auto compacted = compact_doc(ctx, provider, space, doc); !compacted)
      compaction_failed(ctx, space, doc, compacted.error());
    entry = find_entry(space, doc);
    if (!entry) return std::unexpected(text_error("document vanished during flush"));
  }
  // Last on purpose: an oversized document is still stored, announced and compacted before the
  // error goes back.
  return settle_size(ctx, space, doc, *entry, check->status);
}

// Records whether the document is over its cap and turns the status into an event or an error. The
// warning is raised again on each commit that measures in that band, and falling below the cap
// clears over_cap.
std::expected<void, ProtocolError> DataLayer::settle_size(const DataContext& ctx, const std::string& space,
                                                          const std::string& doc, DocEntry& entry,
                                                          SizeStatus status) {
  switch (status) {
    case SizeStatus::Under: entry.over_cap = false; return {};
    case SizeStatus::Warning:
      entry.over_cap = false;
      if (ctx.emit) {
        protocol::event::DataDocSizeWarning warning;
        warning.space_id = space;
        warning.doc_id = doc;
        warning.compacted_bytes = entry.compacted_bytes;
        warning.cap_bytes = kSizeCap;
        ctx.emit(protocol::ProtocolEvent(std::move(warning)));
      }
      return {};
    case SizeStatus::Over:
      entry.over_cap = true;
      return std::unexpected(ProtocolError::document_too_large(entry.compacted_bytes, kSizeCap));
  }
  return {};
}

// Stores a peer's snapshot as the document's own record instead of exporting one. The document
// must hold exactly what `blob` holds: store_snapshot marks the whole document as stored and
// removes its deltas, so an edit missing from the blob would count as stored without being so.
std::expected<void, ProtocolError> DataLayer::commit_taken_snapshot(const DataContext& ctx,
                                                                    const ProviderRef& provider,
                                                                    const std::string& space, const std::string& doc,
                                                                    base::ByteView blob,
                                                                    const std::optional<std::string>& origin) {
  if (!find_entry(space, doc)) return {};
  if (auto stored = store_snapshot(ctx, provider, space, doc, blob); !stored) return stored;
  DocEntry* entry = find_entry(space, doc);
  if (!entry) return std::unexpected(text_error("document vanished during flush"));
  // The content came in with the snapshot: the estimate counts it as a
  // commit would have counted its delta.
  entry->handle->bytes_since_measure = sat_add_u64(entry->handle->bytes_since_measure, blob.size());
  auto check = entry->handle->measure_size();
  if (!check) return std::unexpected(check.error().into_protocol_error());
  if (check->measured) entry->compacted_bytes = *check->measured;
  raise_changed(ctx, space, doc, blob.size(), origin);
  if (ctx.committed) ctx.committed(CommitNotice{space, doc, base::ByteView{}, true, origin});
  entry = find_entry(space, doc);
  if (!entry) return {};
  return settle_size(ctx, space, doc, *entry, check->status);
}

// Finds the version before which history can be dropped, or none when trimming would gain nothing.
// With a root at counter 5 and our version at 20 for one peer, a held version of 12 is returned; 5
// gives none because it trims nothing, and 25 gives none because we do not hold it.
std::optional<vorn::VersionVector> DataLayer::trim_point(const DataContext& ctx, const std::string& space,
                                                         const std::string& doc, DocEntry& entry) {
  if (!ctx.peers_hold) return std::nullopt;
  const vorn::VersionVector ours = entry.handle->current_version_vector();
  std::optional<vorn::VersionVector> held = ctx.peers_hold(space, doc, ours);
  // Versions are only partly ordered: one that is concurrent with ours fails this test as well as
  // one that is ahead.
  if (!held || !ours.ge(*held)) return std::nullopt;
  const vorn::VersionVector root = entry.handle->shallow_root();
  // The point must lie strictly past the present root, as history before the root is already gone.
  if (!held->ge(root) || root.ge(*held)) return std::nullopt;
  return held;
}

// Asked after should_compact has agreed, this weighs the cost of rewriting the whole snapshot.
bool DataLayer::compaction_pays(const DataContext& ctx, const std::string& space, const std::string& doc,
                                DocEntry& entry) {
  // Holds off after a failed attempt until the log has grown enough. The mark is zero otherwise,
  // so the test passes.
  if (entry.log_bytes < entry.compaction_retry_bytes) return false;
  // A trim shortens the snapshot itself, so it is worth doing whatever the log's size.
  if (trim_point(ctx, space, doc, entry)) return true;
  // Rewriting a snapshot that holds a long history for a smaller log would
  // cost more each time than the log it folds in.
  return entry.log_bytes >= entry.snapshot_bytes || entry.handle->deltas_since_compaction > 1023;
}

void DataLayer::compaction_failed(const DataContext& ctx, const std::string& space, const std::string& doc,
                                  const ProtocolError& error) {
  DocEntry* entry = find_entry(space, doc);
  if (!entry) return;
  // The log must grow by its own size or by the floor, whichever is more, before another attempt:
  // one already above the floor has to double. This keeps a lasting storage fault from causing a
  // full export on every commit. A stored snapshot sets the mark back to zero.
  entry->compaction_retry_bytes =
      sat_add_u64(entry->log_bytes, std::max<std::uint64_t>(kCompactionRetryFloor, entry->log_bytes));
  KLOG_WARN(kDataTarget, "Compaction failed; the changes stay in the delta log and it is tried again later",
            {"space", space}, {"doc", doc}, {"error", error.display()});
  if (!ctx.emit) return;
  protocol::event::DataDocUnsyncable e;
  e.space_id = space;
  e.doc_id = doc;
  e.bytes = sat_add_u64(entry->snapshot_bytes, entry->log_bytes);
  e.reason = kCompactionFailed;
  ctx.emit(protocol::ProtocolEvent(std::move(e)));
}

// Folds the log into one new snapshot and, when trimming, swaps the document in memory for the
// trimmed one. Success does not prove that a snapshot was written: an unloaded document, or one
// whose compaction is not allowed, also returns it, so callers that depend on the write check
// beforehand.
std::expected<void, ProtocolError> DataLayer::compact_doc(const DataContext& ctx, const ProviderRef& provider,
                                                          const std::string& space, const std::string& doc) {
  DocEntry* entry = find_entry(space, doc);
  if (!entry) return {};
  if (!entry->compaction_allowed) {
    KLOG_WARN(kDataTarget, "Skipping compaction: the document's delta log did not fully apply", {"space", space},
              {"doc", doc});
    return {};
  }
  // The history is kept from where every peer of the space is known to
  // hold the document: a peer's change made concurrently with a version
  // before that still merges. Without that knowledge all of it is kept.
  const std::optional<vorn::VersionVector> trim = trim_point(ctx, space, doc, *entry);
  auto blob = trim ? entry->handle->export_shallow_snapshot_at(*trim) : entry->handle->export_snapshot();
  if (!blob) return std::unexpected(blob.error().into_protocol_error());
  if (auto stored = store_snapshot(ctx, provider, space, doc, *blob); !stored) return stored;
  // The document in memory becomes what storage now holds, so it keeps
  // no more history than a restart would bring back.
  if (entry = find_entry(space, doc); entry && trim) reload_trimmed(*entry, *blob);
  KLOG_DEBUG(kDataTarget, "Compacted document", {"space", space}, {"doc", doc},
             {"bytes", std::to_string(blob->size())});
  return {};
}

// Writes the snapshot before deleting any delta. A stop in between leaves deltas whose changes the
// snapshot already holds, and importing them again adds nothing; the other order could lose them.
// `blob` must cover everything the document holds, since the document is marked as stored at the
// end.
std::expected<void, ProtocolError> DataLayer::store_snapshot(const DataContext& ctx, const ProviderRef& provider,
                                                             const std::string& space, const std::string& doc,
                                                             base::ByteView blob) {
  DocEntry* entry = find_entry(space, doc);
  if (!entry) return {};
  const std::uint64_t size = blob.size();
  const std::uint64_t generation = entry->snapshot_generation + 1;
  auto written = write_snapshot_record(persist_context(ctx, provider), *provider, space, doc, blob, generation);
  if (!written) return std::unexpected(text_error("failed to persist compacted document: " + written.error().display()));
  // A document numbered no delta record yet has none to delete, and a
  // listing reads every delta record of every document.
  if (auto listed = entry->next_seq == 0 ? protocol::StateResult<std::vector<std::string>>{}
                                         : provider->list_keys(kDeltaKeyType)) {
    // The closing slash keeps out a document whose id merely starts with this one, as notes2 does
    // with notes. A listing or removal that fails is passed over, because the leftover deltas
    // repeat what the snapshot holds.
    const std::string prefix = doc_key_id(space, doc) + "/";
    for (const auto& key : *listed)
      if (key.starts_with(prefix)) (void)provider->remove(kDeltaKeyType, key);
  }
  entry = find_entry(space, doc);
  if (entry) {
    // next_seq is left alone, so a delta that could not be removed is not overwritten by the next
    // commit.
    entry->log_bytes = 0;
    entry->snapshot_bytes = size;
    // Only a snapshot larger than one part keeps its generation: after generation 3, a large one
    // is recorded as 4 and a small one as 0.
    entry->snapshot_generation = size > kSnapshotPartBytes ? generation : 0;
    entry->compaction_retry_bytes = 0;
    entry->handle->deltas_since_compaction = 0;
    entry->handle->mark_persisted();
  }
  return {};
}

// Builds a second handle from the blob and swaps it in only if it proves complete, otherwise the
// old one stays. The peer id carries over, so later edits continue under the same peer.
void DataLayer::reload_trimmed(DocEntry& entry, base::ByteView blob) {
  auto fresh = std::make_unique<DocHandle>(*env_, entry.handle->peer_id());
  auto pending = fresh->import(blob);
  // Three ways to fall short: the import fails, changes are held back, or the result lacks
  // something the present document has.
  if (!pending || *pending || !fresh->current_version_vector().ge(entry.handle->current_version_vector())) {
    KLOG_WARN(kDataTarget, "A trimmed snapshot did not reload whole; the document keeps its history in memory");
    return;
  }
  fresh->mark_persisted();
  // A fresh handle starts its size estimate at zero, which would put off the next measurement, so
  // both figures are copied.
  fresh->compacted_size = entry.handle->compacted_size;
  fresh->bytes_since_measure = entry.handle->bytes_since_measure;
  // Destroys the old handle. References into it or its engine document must not be used after this
  // call.
  entry.handle = std::move(fresh);
}

// Trims a loaded document on request, returning true only after a compaction went through and
// false when there is nothing to trim. The compaction_allowed test matters because compact_doc
// would report success without doing anything.
std::expected<bool, ProtocolError> DataLayer::trim_doc(const DataContext& ctx, const std::string& space,
                                                       const std::string& doc) {
  auto prov = doc_call_provider(ctx, space, doc);
  if (!prov) return std::unexpected(prov.error());
  DocEntry* entry = find_entry(space, doc);
  if (!entry || !entry->compaction_allowed || !trim_point(ctx, space, doc, *entry)) return false;
  // Unstored edits go first, as their own delta, so the snapshot follows them.
  if (auto flushed = commit_doc(ctx, *prov, space, doc, std::nullopt);
      !flushed && flushed.error().kind() != ProtocolError::Kind::DocumentTooLarge)
    return std::unexpected(flushed.error());
  // The commit may itself have compacted and trimmed. The root then equals the held version,
  // trim_point finds nothing and a second rewrite is avoided.
  entry = find_entry(space, doc);
  if (!entry || !trim_point(ctx, space, doc, *entry)) return false;
  if (auto compacted = compact_doc(ctx, *prov, space, doc); !compacted) return std::unexpected(compacted.error());
  return true;
}

// Loads the document if needed, so a storage problem shows up as an error here instead of passing
// as nothing to flush.
std::expected<void, ProtocolError> DataLayer::flush_doc(const DataContext& ctx, const std::string& space,
                                                        const std::string& doc) {
  auto prov = doc_call_provider(ctx, space, doc);
  if (!prov) return std::unexpected(prov.error());
  if (auto loaded = load_doc(ctx, *prov, space, doc); !loaded) return loaded;
  return commit_doc(ctx, *prov, space, doc, std::nullopt);
}

// Tries each loaded document even after one fails, and returns the first error met. Being over the
// cap is no failure here, as those changes are already stored.
std::expected<void, ProtocolError> DataLayer::flush_all_docs(const DataContext& ctx, const WriteAdmission& admit) {
  if (!enabled_) return {};
  auto prov = provider(ctx);
  if (!prov) return {};
  // Keys are copied first because commits run host callbacks that may add or remove documents,
  // which would upset a loop over docs_ itself.
  std::vector<DocKey> keys;
  for (const auto& [key, entry] : docs_) keys.push_back(key);
  std::optional<ProtocolError> first;
  for (const auto& [space, doc] : keys) {
    // Starts out as success. An empty `admit` lets each space through.
    std::expected<void, ProtocolError> done;
    if (auto admitted = admit ? admit(space) : std::expected<void, ProtocolError>{}; !admitted) {
      // Nothing to write is nothing refused.
      DocEntry* entry = find_entry(space, doc);
      if (!entry || !entry->handle->holds_unstored()) continue;
      done = std::unexpected(std::move(admitted.error()));
    } else {
      done = commit_doc(ctx, *prov, space, doc, std::nullopt);
    }
    if (done) continue;
    if (done.error().kind() == ProtocolError::Kind::DocumentTooLarge) {
      KLOG_DEBUG(kDataTarget, "Flushed a document that is over its cap on shutdown", {"space", space}, {"doc", doc});
      continue;
    }
    KLOG_WARN(kDataTarget, "Failed to flush document", {"space", space}, {"doc", doc},
              {"error", done.error().display()});
    if (!first) first = std::move(done.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace kestrane::data_store
