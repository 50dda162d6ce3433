/*
 * Wraps one engine document for the store: hands out deltas to persist, takes in blobs from peers,
 * exports snapshots and updates, and offers checked typed edits and a JSON view. A peer's blob
 * goes through check_blob, which decides whether it is already held, can merge, can replace the
 * document or needs a snapshot from elsewhere, and apply_blob then acts on that. persisted_vv_
 * marks what commit has handed out, and each delta starts there. Once an import panics, poisoned_
 * is set, and edits, reads and exports that can return an error refuse from then on.
 */
#include "data_store/doc_handle.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/panic.h"
#include "data_store/names.h"
#include "data_store/versions.h"
#include "engine/common/value_or_handler.h"
#include "engine/doc/counter_handler.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/oplog/oplog.h"
#include "engine/state/container_store/container_store.h"
#include "engine/state/container_store/shallow_root_store.h"
#include "engine/state/document_state.h"

namespace kestrane::data_store {
namespace {

// Adds without wrapping, stopping at the largest value. The range checks of the deletes rely on
// this: index 2^64-1 with count 2 gives 2^64-1, still past the end, where a wrapped sum of 1 could
// pass as in range.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Turns the engine's error into the store's own type, so the typed edits can return an engine
// call's result directly.
std::expected<void, DataError> engine_void(const std::expected<void, vorn::VornError>& r) {
  if (!r) return std::unexpected(data_error_from_vorn(r.error()));
  return {};
}

// An empty document whose typed edits commit as they are made.
std::shared_ptr<vorn::VornDoc> doc_handle_new_doc(vorn::PeerID peer, const base::Env& env) {
  auto doc = std::make_shared<vorn::VornDoc>(peer, env);
  doc->set_auto_commit(true);
  return doc;
}

// The first counter of a container store whose value is not finite, in
// its decoded containers or in its stored forms.
std::optional<double> doc_handle_non_finite_counter(vorn::ContainerStore& store) {
  // A value that could not be read, or that is not a double, does not count as non-finite here;
  // the scan passes over it.
  const auto non_finite = [](const std::expected<vorn::VornValue, vorn::VornError>& v) {
    return v && v->kind() == vorn::VornValue::Kind::Double && !std::isfinite(v->as_double());
  };
  vorn::InnerStore& inner = store.inner();
  // Decoded containers are looked at first, through peek_value. The loop after it covers the
  // stored entries, where a counter may sit that has no occupied slot.
  for (vorn::ContainerIdx idx : inner.occupied_slots()) {
    if (idx.kind().kind() != vorn::ContainerType::Kind::Counter) continue;
    if (auto v = inner.slot(idx)->peek_value(); non_finite(v)) return v->as_double();
  }
  for (const vorn::KvEntry& e : inner.kv().entries()) {
    // The key of an entry is the container's id, so other kinds are dropped by the key alone and
    // only counters have their bytes decoded. Entries whose key or value does not decode are
    // skipped without an error.
    auto id = vorn::ContainerID::try_from_bytes(e.first);
    if (!id || id->container_type().kind() != vorn::ContainerType::Kind::Counter) continue;
    auto wrapper = vorn::ContainerWrapper::new_from_bytes(e.second);
    if (!wrapper) continue;
    if (auto v = wrapper->get_value(); non_finite(v)) return v->as_double();
  }
  return std::nullopt;
}

// A counter whose value in a document's state (or in the state at its
// trimmed history's root) is NaN or an infinity: a snapshot's state comes
// as its writer stored it, not as its history builds it.
std::expected<void, DataError> refuse_non_finite_state(vorn::VornDoc& doc) {
  // The number is copied out while the state is locked, and the error text is built after the lock
  // is gone. The store at the trimmed root is searched only when the current state gave nothing.
  std::optional<double> found;
  {
    auto st = doc.state().lock();
    found = doc_handle_non_finite_counter(st->store());
    if (!found && st->shallow_root()) found = doc_handle_non_finite_counter(st->shallow_root()->lock()->store);
  }
  if (!found) return {};
  return std::unexpected(DataError::corrupt(
      fmt::format("a counter in the snapshot's state reads {}, which no replica can hold", non_finite_counter_name(*found))));
}

}  // namespace

// Says when the log has outgrown its compacted form: at 1024 deltas whatever their size, or when
// the log is more than four times the compacted size, with a floor of 65536 bytes. A compacted
// size of 10000 gives 40000, raised to 65536; one of 20000 gives 80000, so a log of 80001 bytes
// compacts and one of 80000 does not.
bool should_compact(std::uint64_t log_bytes, std::uint64_t compacted_size, std::uint32_t deltas_since_compaction) {
  if (deltas_since_compaction > 1023) return true;
  // Dividing the maximum by four first keeps the product from wrapping to a small threshold, which
  // would ask for compaction every time.
  std::uint64_t threshold = compacted_size > std::numeric_limits<std::uint64_t>::max() / 4
                                ? std::numeric_limits<std::uint64_t>::max()
                                : compacted_size * 4;
  if (threshold <= 65536) threshold = 65536;
  return log_bytes > threshold;
}

DocHandle::DocHandle(const base::Env& env, vorn::PeerID peer)
    : env_(env), doc_(doc_handle_new_doc(peer, env)) {}

vorn::VersionVector DocHandle::current_version_vector() { return doc_->oplog_vv(); }

base::Bytes DocHandle::encoded_version() { return encode_version_vector(current_version_vector()); }

// Closes open edits and returns the updates made since persisted_vv_, or an empty optional when
// the version has not moved. The mark advances as soon as the delta is exported, before the caller
// has stored it, so a caller that fails to store it must call rollback_last_commit or those edits
// will be missing from the next delta.
std::expected<std::optional<DocDelta>, DataError> DocHandle::commit() {
  if (poisoned_) return std::unexpected(DataError::poisoned());
  doc_->commit();
  vorn::VersionVector now = current_version_vector();
  if (now == persisted_vv_) return std::optional<DocDelta>{};
  auto blob = doc_->export_updates(persisted_vv_);
  if (!blob) return std::unexpected(DataError::engine(blob.error().display()));
  // Marks move only after the export succeeded; on an export error the next commit starts from the
  // same version again.
  rollback_vv_ = persisted_vv_;
  persisted_vv_ = now;
  if (deltas_since_compaction < std::numeric_limits<std::uint32_t>::max()) ++deltas_since_compaction;
  bytes_since_measure = sat_add(bytes_since_measure, blob->size());
  return std::optional<DocDelta>(DocDelta{std::move(*blob), encode_version_vector(now)});
}

// Undoes one commit's advance of the mark, so that the next commit exports the same edits again
// with any newer ones. The edits themselves stay in the document. Only one step is kept: the saved
// version is cleared here, and a second call does nothing.
void DocHandle::rollback_last_commit() {
  if (!rollback_vv_) return;
  persisted_vv_ = std::move(*rollback_vv_);
  rollback_vv_.reset();
  if (deltas_since_compaction > 0) --deltas_since_compaction;
}

void DocHandle::mark_persisted() { persisted_vv_ = current_version_vector(); }

// A poisoned document answers true, since its content can no longer be compared with the mark.
// Otherwise open edits are committed first, so that they count as unstored too.
bool DocHandle::holds_unstored() {
  if (poisoned_) return true;
  doc_->commit();
  return !(current_version_vector() == persisted_vv_);
}

std::expected<bool, DataError> DocHandle::import(base::ByteView bytes) {
  if (poisoned_) return std::unexpected(DataError::poisoned());
  auto blob = PeerBlob::read(bytes);
  if (!blob) return std::unexpected(blob.error());
  return import_read(*blob, nullptr);
}

// Imports a blob already read and returns true when part of it is pending, that is, waits for
// changes this document lacks. held_nothing, if given, tells whether the document was empty just
// before the import.
std::expected<bool, DataError> DocHandle::import_read(const PeerBlob& blob, bool* held_nothing) {
  if (poisoned_) return std::unexpected(DataError::poisoned());
  // The optional lets the result be made inside the try block and read after it.
  std::optional<std::expected<vorn::ImportStatus, vorn::VornError>> status;
  try {
    // Open edits are committed before the emptiness test, so a document with only uncommitted
    // edits does not pass for an empty one.
    doc_->commit();
    if (held_nothing) *held_nothing = doc_->oplog_vv().empty();
    // A snapshot into an empty document takes the tables the reading read.
    status.emplace(doc_->import(blob.bytes(), blob.oplog_store(), vorn::InternalString()));
  } catch (const Panic&) {
    // A panic may leave the live document half changed, so the handle is closed to further use. An
    // ordinary import error, below, leaves it usable.
    poisoned_ = true;
    return std::unexpected(DataError::corrupt("engine panicked while importing"));
  }
  if (!*status) return std::unexpected(DataError::corrupt(status->error().display()));
  return (*status)->pending.has_value() && !(*status)->pending->empty();
}

std::expected<base::Bytes, DataError> DocHandle::export_snapshot() {
  if (poisoned_) return std::unexpected(DataError::poisoned());
  auto blob = doc_->export_snapshot();
  if (!blob) return std::unexpected(DataError::engine(blob.error().display()));
  return std::move(*blob);
}

std::expected<BlobCheck, DataError> DocHandle::check_blob(base::ByteView blob) {
  auto read = PeerBlob::read(blob);
  if (!read) return std::unexpected(read.error());
  return check_blob(*read);
}

std::expected<BlobCheck, DataError> DocHandle::check_blob(const PeerBlob& blob) {
  if (poisoned_) return std::unexpected(DataError::poisoned());
  // Typed edits are the document's own: a blob that stands in for the
  // document must hold them too.
  doc_->commit();
  // Both flags unset means the blob can simply be imported. For example, with ours at A:5, a blob
  // ending at A:3 is already included, while one ending at A:7 goes on to the merge test.
  BlobCheck check;
  const vorn::VersionVector ours = current_version_vector();
  check.already_included = ours.ge(blob.end_vv());
  // An empty document has nothing to lose or to clash with, so any blob may be imported into it.
  if (check.already_included || ours.empty()) return check;
  auto merges = merges_into(blob, ours);
  if (!merges) return std::unexpected(merges.error());
  if (*merges) return check;
  // What cannot be merged is taken in place of the document only when it
  // holds everything the document holds, and under our own id what we hold.
  if (blob.is_snapshot() && blob.end_vv().ge(ours)) {
    auto own = holds_our_own(blob, ours);
    if (!own) return std::unexpected(own.error());
    check.replaces = *own;
  }
  // Neither mergeable nor fit to replace: the caller has to get a snapshot that does hold
  // everything.
  check.needs_snapshot = !check.replaces;
  return check;
}

// Tells whether the blob carries this replica's own edits unchanged, comparing them from the end
// of our trimmed root to our last counter. With our end at 10 and our root at 4, a blob that
// starts at 6 for our id is refused, as 4 and 5 are folded out of sight; one that starts at 4 or
// less has the range 4 to 10 compared with our own export.
std::expected<bool, DataError> DocHandle::holds_our_own(const PeerBlob& blob, const vorn::VersionVector& ours) {
  // No other replica writes under our id: past our last counter, folded
  // where we cannot see it, or cut otherwise, it would be another's edits
  // standing in for ours, which no peer may yet hold.
  const vorn::PeerID self = doc_->peer_id();
  const vorn::Counter end = ours.get(self);
  if (blob.end_vv().get(self) != end) return false;
  // What our own root folds was every peer's when it was trimmed; the blob
  // may fold as much, and must carry the rest.
  const vorn::Counter from = shallow_root().get(self);
  if (blob.start_vv().get(self) > from) return false;
  // Everything under our id lies within our root, or we have written nothing, so there is no range
  // left to compare.
  if (from >= end) return true;
  const vorn::IdSpan span{self, vorn::CounterRange{from, end}};
  auto mine = doc_->export_updates_in_range(std::span<const vorn::IdSpan>(&span, 1));
  if (!mine) return std::unexpected(DataError::engine(mine.error().display()));
  return blob.carries_as(self, from, end, *mine);
}

// Tells whether the blob can be imported on top of the present history. A document that has never
// been trimmed takes any blob that gets past the first test.
std::expected<bool, DataError> DocHandle::merges_into(const PeerBlob& blob, const vorn::VersionVector& ours) {
  // A trimmed snapshot's history starts at its root: past a version this
  // replica does not hold, it has nothing to build on here.
  if (blob.kind() == PeerBlob::Kind::TrimmedSnapshot && !ours.ge(blob.start_vv())) return false;
  if (shallow_root().empty()) return true;
  // Into a trimmed history only changes that build on what it keeps apply;
  // the engine would pass over the others without a word.
  auto changes = blob.changes();
  if (!changes) return std::unexpected(changes.error());
  auto log = doc_->oplog().lock();
  return !log->check_import(**changes).depends_before_shallow_root;
}

// Builds the replacement in a separate document under the same peer id and swaps it in only after
// every check has passed. Any error, or a false result, leaves doc_ as it was, and a panic here
// does not poison the handle because only the fresh document was touched.
std::expected<bool, DataError> DocHandle::replace_with(const PeerBlob& blob, const vorn::VersionVector& ours) {
  auto fresh = doc_handle_new_doc(doc_->peer_id(), env_);
  std::optional<std::expected<vorn::ImportStatus, vorn::VornError>> status;
  try {
    status.emplace(fresh->import(blob.bytes(), blob.oplog_store(), vorn::InternalString()));
  } catch (const Panic&) {
    return std::unexpected(DataError::corrupt("engine panicked while importing"));
  }
  if (!*status) return std::unexpected(DataError::corrupt(status->error().display()));
  // Pending changes would mean the snapshot leans on history it does not carry, and a replacement
  // has nothing else to supply it.
  if ((*status)->pending && !(*status)->pending->empty())
    return std::unexpected(DataError::corrupt("a snapshot did not apply whole"));
  if (auto finite = refuse_non_finite_state(*fresh); !finite) return std::unexpected(finite.error());
  // What the imported history holds, not what the blob said it would.
  if (!fresh->oplog_vv().ge(ours)) return false;
  doc_->commit();
  doc_ = std::move(fresh);
  return true;
}

std::expected<ApplyOutcome, DataError> DocHandle::apply_blob(base::ByteView blob) {
  auto read = PeerBlob::read(blob);
  if (!read) return std::unexpected(read.error());
  return apply_blob(*read);
}

// Applies a blob as check_blob judged it. whole, if given, is set to true only when the document's
// entire content now comes from this snapshot, by replacement or by import into an empty document
// with nothing pending; on each other path it stays false.
std::expected<ApplyOutcome, DataError> DocHandle::apply_blob(const PeerBlob& blob, bool* whole) {
  if (whole) *whole = false;
  auto check = check_blob(blob);
  if (!check) return std::unexpected(check.error());
  if (check->already_included) return ApplyOutcome::AlreadyIncluded;
  if (check->needs_snapshot) return ApplyOutcome::NeedsSnapshot;
  // Runs before the document is changed in any way, so a refused blob needs no undoing.
  if (auto finite = blob.refuse_non_finite_counters(); !finite) return std::unexpected(finite.error());
  if (check->replaces) {
    // check_blob has committed open edits, so the version read here covers them. The replacement
    // must reach it, or the outcome is NeedsSnapshot and the present document stays.
    auto replaced = replace_with(blob, current_version_vector());
    if (!replaced) return std::unexpected(replaced.error());
    if (!*replaced) return ApplyOutcome::NeedsSnapshot;
    if (whole) *whole = true;
    return ApplyOutcome::Applied;
  }
  bool held_nothing = false;
  auto pending = import_read(blob, &held_nothing);
  if (!pending) return std::unexpected(pending.error());
  // A snapshot an empty document took came with its state as it was
  // written, not as its history builds it.
  if (held_nothing && blob.is_snapshot()) {
    if (auto finite = refuse_non_finite_state(*doc_); !finite) {
      // Back to the empty document it was, as the engine's own failed
      // import of a snapshot leaves it.
      doc_ = doc_handle_new_doc(doc_->peer_id(), env_);
      return std::unexpected(finite.error());
    }
  }
  if (*pending) return ApplyOutcome::AppliedWithPending;
  if (whole) *whole = held_nothing && blob.is_snapshot();
  return ApplyOutcome::Applied;
}

// Trims at the current frontiers, so the history before the present version is folded into the
// state. measure_compacted_size uses the length of this export as the compacted size.
std::expected<base::Bytes, DataError> DocHandle::export_shallow_snapshot() {
  if (poisoned_) return std::unexpected(DataError::poisoned());
  doc_->commit();
  auto blob = doc_->export_shallow_snapshot(doc_->oplog_frontiers());
  if (!blob) return std::unexpected(DataError::engine(blob.error().display()));
  return std::move(*blob);
}

// Trims at a given version instead of the current one, keeping the history after it.
std::expected<base::Bytes, DataError> DocHandle::export_shallow_snapshot_at(const vorn::VersionVector& root) {
  if (poisoned_) return std::unexpected(DataError::poisoned());
  doc_->commit();
  vorn::Frontiers at;
  {
    // The log is locked only to translate the version into frontiers, and is released before the
    // export starts.
    auto log = doc_->oplog().lock();
    at = log->dag().vv_to_frontiers(root);
  }
  auto blob = doc_->export_shallow_snapshot(at);
  if (!blob) return std::unexpected(DataError::engine(blob.error().display()));
  return std::move(*blob);
}

// The version up to which history has been folded away; empty for a document that was never
// trimmed. The merge, ownership and update exports all compare against it.
vorn::VersionVector DocHandle::shallow_root() {
  // The root's own ops count: the state at the root holds them.
  auto log = doc_->oplog().lock();
  vorn::VersionVector end = vorn::VersionVector::from_persistent(log->dag().shallow_root_vv());
  for (vorn::ID id : log->dag().shallow_root_frontiers().ids()) end.extend_to_include_last_id(id);
  return end;
}

vorn::PeerID DocHandle::peer_id() const { return doc_->peer_id(); }

// False when the persisted mark lies before the trimmed root, where the changes a delta from that
// mark would need are folded into the state.
bool DocHandle::persisted_reaches_root() { return persisted_vv_.ge(shallow_root()); }

// Answers a peer that sent its encoded version, in one of three ways. With our root at A:5 and our
// version at A:9, a peer at A:9 is up to date, one at A:6 gets the updates after 6, and one at A:3
// needs a snapshot, since the changes between 3 and 5 are no longer kept one by one.
std::expected<UpdateExport, DataError> DocHandle::export_updates_since(base::ByteView encoded) {
  if (poisoned_) return std::unexpected(DataError::poisoned());
  auto peer = decode_encoded_version(encoded);
  if (!peer) return std::unexpected(peer.error());
  doc_->commit();  // open edits count as the document's own
  if (peer->ge(current_version_vector())) return UpdateExport(UpToDate{});
  vorn::VersionVector root = shallow_root();
  if (!root.empty() && !peer->ge(root)) return UpdateExport(NeedsSnapshot{});
  auto blob = doc_->export_updates(*peer);
  if (!blob) return std::unexpected(DataError::engine(blob.error().display()));
  return UpdateExport(UpdateDelta{std::move(*blob)});
}

// Exporting a whole snapshot to learn its size is costly, so the last measured size plus the bytes
// committed since serves as an estimate, and below kSizeWarning no measurement is made and a
// default SizeCheck comes back.
std::expected<SizeCheck, DataError> DocHandle::measure_size() {
  if (poisoned_) return std::unexpected(DataError::poisoned());
  const std::uint64_t estimate = sat_add(compacted_size, bytes_since_measure);
  if (estimate < kSizeWarning) return SizeCheck{};
  auto len = measure_compacted_size();
  if (!len) return std::unexpected(len.error());
  SizeCheck check;
  check.measured = *len;
  // A size of exactly kSizeCap is not yet Over, while one of exactly kSizeWarning already counts
  // as a warning.
  check.status = *len > kSizeCap ? SizeStatus::Over : *len >= kSizeWarning ? SizeStatus::Warning : SizeStatus::Under;
  return check;
}

std::expected<std::uint64_t, DataError> DocHandle::measure_compacted_size() {
  auto blob = export_shallow_snapshot();
  if (!blob) return std::unexpected(blob.error());
  // The two fields change together: the new size already includes the bytes counted since the last
  // measurement, and keeping them would count them twice in the next estimate.
  compacted_size = blob->size();
  bytes_since_measure = 0;
  return compacted_size;
}

// Limits are in bytes, and a value of exactly kValueLimit passes. Nulls, booleans and numbers have
// no size to check and fall to the default case.
std::expected<void, DataError> DocHandle::check_value(const DataValue& value) const {
  switch (value.kind()) {
    case DataValue::Kind::Text: {
      const auto n = std::get<std::string>(value.payload()).size();
      if (n > kValueLimit) return std::unexpected(DataError::value_too_large(n, kValueLimit));
      return {};
    }
    case DataValue::Kind::Bytes: {
      const auto n = std::get<base::Bytes>(value.payload()).size();
      if (n > kValueLimit) return std::unexpected(DataError::value_too_large(n, kValueLimit));
      return {};
    }
    case DataValue::Kind::Attachment: {
      const auto& a = std::get<DataAttachment>(value.payload());
      return validate_attachment(a.hash, a.size, a.name, a.mime);
    }
    default: return {};
  }
}

// Opens each typed operation with the poison test and the name check. It expands to two statements
// that may return from the enclosing function, so it must stand on its own in the body, not as the
// branch of an unbraced if, and the function must return an expected with DataError.
#define KESTRANE_DATA_OPENING(name)                                             \
  if (poisoned_) return std::unexpected(DataError::poisoned());                \
  if (auto checked = validate_doc_name(name); !checked) return std::unexpected(checked.error())

std::expected<void, DataError> DocHandle::map_set(std::string_view map, std::string_view key, DataValue value) {
  KESTRANE_DATA_OPENING(map);
  if (auto k = validate_map_key(key); !k) return k;
  if (auto v = check_value(value); !v) return v;
  auto handler = doc_->get_map(map);
  return engine_void(handler.insert(key, into_vorn_value(std::move(value))));
}

std::expected<void, DataError> DocHandle::map_delete(std::string_view map, std::string_view key) {
  KESTRANE_DATA_OPENING(map);
  auto handler = doc_->get_map(map);
  return engine_void(handler.delete_(key));
}

// A key that is absent, or has no value, gives an empty optional rather than an error.
std::expected<std::optional<DataValue>, DataError> DocHandle::map_get(std::string_view map, std::string_view key) {
  KESTRANE_DATA_OPENING(map);
  auto handler = doc_->get_map(map);
  auto found = handler.get(key);
  if (!found || !found->value()) return std::optional<DataValue>{};
  return data_value_from_vorn(*found->value());
}

std::expected<void, DataError> DocHandle::list_push(std::string_view list, DataValue value) {
  KESTRANE_DATA_OPENING(list);
  if (auto v = check_value(value); !v) return v;
  auto handler = doc_->get_list(list);
  return engine_void(handler.push(into_vorn_value(std::move(value))));
}

std::expected<void, DataError> DocHandle::list_delete(std::string_view list, std::uint64_t index, std::uint64_t count) {
  KESTRANE_DATA_OPENING(list);
  auto handler = doc_->get_list(list);
  const std::uint64_t len = handler.len();
  const std::uint64_t end = sat_add(index, count);
  // The bounds are checked before the zero count, so a count of 0 is accepted at the end of the
  // list but refused beyond it. In a list of 5, index 3 with count 2 ends at 5 and passes; with
  // count 3 it ends at 6 and is refused.
  if (end > len) return std::unexpected(DataError::out_of_range(end, len));
  if (count == 0) return {};
  return engine_void(handler.delete_(index, count));
}

std::expected<std::uint32_t, DataError> DocHandle::list_len(std::string_view list) {
  KESTRANE_DATA_OPENING(list);
  return static_cast<std::uint32_t>(doc_->get_list(list).len());
}

std::expected<void, DataError> DocHandle::text_insert(std::string_view text, std::uint64_t pos,
                                                      std::string_view content) {
  KESTRANE_DATA_OPENING(text);
  // The limit counts bytes of UTF-8, while positions count Unicode characters: "é" takes two bytes
  // of the limit but moves positions by one.
  if (content.size() > kValueLimit) return std::unexpected(DataError::value_too_large(content.size(), kValueLimit));
  auto handler = doc_->get_text(text);
  const std::uint64_t len = handler.len_unicode();
  // A position equal to the length is allowed and appends. Empty content still has its position
  // checked before it returns without an edit.
  if (pos > len) return std::unexpected(DataError::out_of_range(pos, len));
  if (content.empty()) return {};
  return engine_void(handler.insert_unicode(pos, content));
}

std::expected<void, DataError> DocHandle::text_delete(std::string_view text, std::uint64_t pos, std::uint64_t count) {
  KESTRANE_DATA_OPENING(text);
  auto handler = doc_->get_text(text);
  const std::uint64_t len = handler.len_unicode();
  // As in list_delete, the saturated end keeps a huge count from wrapping back into range; the
  // units are Unicode characters.
  const std::uint64_t end = sat_add(pos, count);
  if (end > len) return std::unexpected(DataError::out_of_range(end, len));
  if (count == 0) return {};
  return engine_void(handler.delete_unicode(pos, count));
}

std::expected<std::string, DataError> DocHandle::text_value(std::string_view text) {
  KESTRANE_DATA_OPENING(text);
  return doc_->get_text(text).to_string();
}

std::expected<void, DataError> DocHandle::counter_increment(std::string_view counter, double delta) {
  KESTRANE_DATA_OPENING(counter);
  // NaN or an infinity would stay in the sum whatever was added later, so it is refused here, as
  // apply_blob refuses it from peers.
  if (!std::isfinite(delta))
    return std::unexpected(
        DataError::invalid_value(fmt::format("counter delta must be a finite number, got {}", non_finite_counter_name(delta))));
  auto handler = doc_->get_counter(counter);
  return engine_void(handler.increment(delta));
}

std::expected<double, DataError> DocHandle::counter_value(std::string_view counter) {
  KESTRANE_DATA_OPENING(counter);
  return doc_->get_counter(counter).get_value();
}

#undef KESTRANE_DATA_OPENING

namespace {

// These labels become part of the keys that to_json writes for clashing roots, so changing one
// changes the output.
std::string_view root_kind_label(vorn::ContainerType type) {
  switch (type.kind()) {
    case vorn::ContainerType::Kind::Text: return "text";
    case vorn::ContainerType::Kind::Map: return "map";
    case vorn::ContainerType::Kind::List: return "list";
    case vorn::ContainerType::Kind::MovableList: return "movable_list";
    case vorn::ContainerType::Kind::Tree: return "tree";
    case vorn::ContainerType::Kind::Counter: return "counter";
    case vorn::ContainerType::Kind::Unknown: return "unknown";
  }
  // Reached only if the kind holds a value outside the enumerators above.
  return "unknown";
}

}  // namespace

std::expected<std::string, DataError> DocHandle::to_json() {
  if (poisoned_) return std::unexpected(DataError::poisoned());
  vorn::VornValue whole = doc_->get_deep_value();
  // The engine's view holds one root per name. Roots of several kinds under
  // one name (the kind is part of a root's identity, and peers may pick
  // different kinds) each show under the name, a colon and the kind, which
  // no root name can hold, so none of them vanishes.
  std::vector<std::pair<std::string, vorn::VornValue>> qualified;
  std::set<std::string, std::less<>> clashing;
  {
    auto st = doc_->state().lock();
    // Comes before the walk over the arena's roots, so that roots present only in the store are
    // registered and seen there too.
    st->store().inner().ensure_all_registered();
    std::map<std::string, std::vector<vorn::ContainerIdx>, std::less<>> filled;
    for (vorn::ContainerIdx idx : st->arena().root_containers()) {
      auto id = st->arena().idx_to_id(idx);
      // Empty roots are left out, so a name with one filled root and one empty one is no clash and
      // keeps its plain key.
      if (!id || !id->is_root() || !st->store().contains(*id) || st->is_empty_root_value(idx)) continue;
      filled[std::string(id->name().as_str())].push_back(idx);
    }
    for (const auto& [name, roots] : filled) {
      if (roots.size() < 2) continue;
      clashing.insert(name);
      for (vorn::ContainerIdx idx : roots)
        qualified.emplace_back(name + ":" + std::string(root_kind_label(idx.kind())), st->get_container_deep_value(idx));
    }
  }
  if (!clashing.empty()) {
    // Roots without a clash are carried over under their own names. If "notes" is both a map and a
    // text and "tags" is a list, the result has the keys "notes:map", "notes:text" and "tags".
    // Without any clash the engine's view is written as it came.
    for (const auto& [name, value] : whole.as_map().entries)
      if (!clashing.contains(name)) qualified.emplace_back(name, value);
    whole = vorn::VornValue::from_map(vorn::VornMapValue::from_entries(std::move(qualified)));
  }
  std::string out;
  write_vorn_json(out, whole);
  return out;
}

}  // namespace kestrane::data_store
