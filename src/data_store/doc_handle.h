#pragma once

// One open document: the engine document and what the data store keeps
// beside it (the version handed to storage, the one before the last commit,
// the size estimate, and whether an import broke the engine).
//
// No engine handler made here outlives the call that made it, so nothing
// keeps a pointer into a document the handle has dropped. The engine
// document stays declared only: the data layer's users (the C layer, data
// sync) would otherwise compile the whole engine's headers.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/env.h"
#include "data_store/data_error.h"
#include "data_store/data_value.h"
#include "data_store/peer_blob.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/value.h"
#include "engine/version/version_vector.h"

namespace vorn {
class VornDoc;
}  // namespace vorn

namespace kestrane::data_store {

inline constexpr std::uint64_t kDeltaRecordLimit = 4194304;
inline constexpr std::uint64_t kSizeCap = 1048576;
inline constexpr std::uint64_t kSizeWarning = 786432;
inline constexpr std::uint64_t kValueLimit = 1048576;

struct DocDelta {
  base::Bytes bytes;
  base::Bytes version;
};

struct UpdateDelta {
  base::Bytes bytes;
};
struct UpToDate {};
struct NeedsSnapshot {};
using UpdateExport = std::variant<UpdateDelta, UpToDate, NeedsSnapshot>;

// The verdict on a peer's blob before it is applied. A blob whose history
// this replica can take is merged; one it cannot (a trimmed history on
// either side that the other does not reach) needs a snapshot, or, when it
// is a snapshot holding all this replica holds (and under the replica's own
// peer id just what it made), replaces the document.
struct BlobCheck {
  bool already_included = false;
  bool needs_snapshot = false;
  bool replaces = false;
  bool operator==(const BlobCheck&) const = default;
};

enum class ApplyOutcome : std::uint8_t { Applied = 0, AppliedWithPending = 1, AlreadyIncluded = 2, NeedsSnapshot = 3 };

enum class SizeStatus : std::uint8_t { Under = 0, Warning = 1, Over = 2 };
struct SizeCheck {
  SizeStatus status = SizeStatus::Under;
  std::optional<std::uint64_t> measured;
};

bool should_compact(std::uint64_t log_bytes, std::uint64_t compacted_size, std::uint32_t deltas_since_compaction);

class DocHandle {
 public:
  explicit DocHandle(const base::Env& env, vorn::PeerID peer);

  std::expected<std::optional<DocDelta>, DataError> commit();
  void rollback_last_commit();
  void mark_persisted();
  // Whether the document holds changes storage does not (edits typed since
  // the last commit included); a poisoned one may, so it says yes.
  bool holds_unstored();
  // True when the engine holds back changes whose predecessors are missing.
  std::expected<bool, DataError> import(base::ByteView bytes);
  std::expected<base::Bytes, DataError> export_snapshot();
  // A peer's blob: whether it brings anything, and whether this replica
  // (trimmed history) can take it; then the import when it can. `whole`,
  // when given, tells whether the document now holds exactly what the
  // blob holds: a snapshot taken in place of the document, or imported
  // whole into one that held nothing.
  std::expected<BlobCheck, DataError> check_blob(const PeerBlob& blob);
  std::expected<ApplyOutcome, DataError> apply_blob(const PeerBlob& blob, bool* whole = nullptr);
  // The same, reading the blob first.
  std::expected<BlobCheck, DataError> check_blob(base::ByteView blob);
  std::expected<ApplyOutcome, DataError> apply_blob(base::ByteView blob);
  std::expected<base::Bytes, DataError> export_shallow_snapshot();
  // A snapshot whose history starts at `root`, a version the document holds.
  std::expected<base::Bytes, DataError> export_shallow_snapshot_at(const vorn::VersionVector& root);
  // Where the document's history starts, the root's own ops included:
  // empty for a whole history.
  vorn::VersionVector shallow_root();
  // Whether the changes not yet stored can be written as one updates blob:
  // not after the document became trimmed past what storage holds (a
  // replacing snapshot), which only a snapshot record can store.
  bool persisted_reaches_root();
  std::expected<UpdateExport, DataError> export_updates_since(base::ByteView encoded_version);
  std::expected<SizeCheck, DataError> measure_size();
  // A fresh shallow-snapshot measurement, which restarts the estimate.
  std::expected<std::uint64_t, DataError> measure_compacted_size();
  base::Bytes encoded_version();
  vorn::VersionVector current_version_vector();

  // Typed operations on the roots.
  std::expected<void, DataError> map_set(std::string_view map, std::string_view key, DataValue value);
  std::expected<void, DataError> map_delete(std::string_view map, std::string_view key);
  std::expected<std::optional<DataValue>, DataError> map_get(std::string_view map, std::string_view key);
  std::expected<void, DataError> list_push(std::string_view list, DataValue value);
  std::expected<void, DataError> list_delete(std::string_view list, std::uint64_t index, std::uint64_t count);
  std::expected<std::uint32_t, DataError> list_len(std::string_view list);
  std::expected<void, DataError> text_insert(std::string_view text, std::uint64_t pos, std::string_view content);
  std::expected<void, DataError> text_delete(std::string_view text, std::uint64_t pos, std::uint64_t count);
  std::expected<std::string, DataError> text_value(std::string_view text);
  std::expected<void, DataError> counter_increment(std::string_view counter, double delta);
  std::expected<double, DataError> counter_value(std::string_view counter);
  std::expected<std::string, DataError> to_json();

  vorn::PeerID peer_id() const;
  bool poisoned() const { return poisoned_; }
  void set_poisoned_for_test() { poisoned_ = true; }
  std::uint64_t compacted_size = 0;
  std::uint64_t bytes_since_measure = 0;
  std::uint32_t deltas_since_compaction = 0;

  vorn::VornDoc& doc() { return *doc_; }

 private:
  std::expected<void, DataError> check_value(const DataValue& value) const;
  // The engine's import of a blob already read; `held_nothing` tells
  // whether the document held nothing when the import began.
  std::expected<bool, DataError> import_read(const PeerBlob& blob, bool* held_nothing);
  // Whether the blob's changes can be imported into this history: a
  // trimmed snapshot needs its root held, a trimmed history the changes'
  // predecessors after its own.
  std::expected<bool, DataError> merges_into(const PeerBlob& blob, const vorn::VersionVector& ours);
  // Whether a snapshot holds, under this replica's own peer id, what the
  // replica holds there: no counter past ours, none of ours folded under
  // its root beyond what our own root folds, and the rest carried as we
  // made it. `ours` is the document's version.
  std::expected<bool, DataError> holds_our_own(const PeerBlob& blob, const vorn::VersionVector& ours);
  // The document becomes a fresh one built from the blob, under the same
  // peer, when the imported history holds `ours`; false, nothing changed,
  // when it does not; an error, nothing changed, when the blob does not
  // apply whole or its state holds what no replica can.
  std::expected<bool, DataError> replace_with(const PeerBlob& blob, const vorn::VersionVector& ours);

  const base::Env& env_;
  std::shared_ptr<vorn::VornDoc> doc_;
  vorn::VersionVector persisted_vv_;
  std::optional<vorn::VersionVector> rollback_vv_;
  bool poisoned_ = false;
};

// The engine value a data value is stored as, and back; a map that is a
// stored attachment reads as one, other content has no data value.
vorn::VornValue into_vorn_value(DataValue value);
std::optional<DataValue> data_value_from_vorn(const vorn::VornValue& value);
void write_vorn_json(std::string& out, const vorn::VornValue& value);
inline DataError data_error_from_vorn(const vorn::VornError& e) { return DataError::engine(e.display()); }

}  // namespace kestrane::data_store
