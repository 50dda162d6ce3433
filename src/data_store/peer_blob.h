#pragma once

// A peer's blob, read once for everything the data store asks of it before
// and while it is applied: its kind and the versions it spans (the checks,
// the in-flight mark), its changes (a trimmed replica's merge check) and
// the counter scan. A snapshot's op-log tables are read (their checksums
// and blocks checked) once, and an empty document that takes the snapshot
// takes them as they are (`oplog_store`): what the op log's own import
// checks beyond them (the frontiers' changes, the start version) is checked
// there, once. The versions a snapshot states are checked against its
// blocks' headers, which the reading loads; its blocks' changes are decoded
// only where a check needs them. The blob's bytes are the caller's and must
// outlive the reading.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "data_store/data_error.h"
#include "engine/version/version_vector.h"

namespace vorn {
struct Change;
class KvStore;
}  // namespace vorn

namespace kestrane::data_store {

// How a counter delta that no replica can hold is named in errors.
std::string non_finite_counter_name(double v);

class PeerBlob {
 public:
  enum class Kind : std::uint8_t { Snapshot, TrimmedSnapshot, Updates };

  // The header (its checksum included) and, of a snapshot, the sections,
  // the op log's tables, its blocks and the versions they hold (a stated
  // version they do not bear out is corrupt); of an updates blob, every
  // change.
  static std::expected<PeerBlob, DataError> read(base::ByteView blob);

  base::ByteView bytes() const { return bytes_; }
  Kind kind() const { return kind_; }
  bool is_snapshot() const { return kind_ != Kind::Updates; }
  // Where the blob's history starts (empty for a whole history) and what it reaches.
  const vorn::VersionVector& start_vv() const { return start_vv_; }
  const vorn::VersionVector& end_vv() const { return end_vv_; }

  // Every change the blob carries, a snapshot's sorted by lamport; decoded
  // on the first call and kept.
  std::expected<const std::vector<vorn::Change>*, DataError> changes() const;
  // A blob whose changes add a NaN or an infinity to a counter is refused
  // whole: once applied, the counter would read so everywhere. Of a
  // snapshot only the blocks that touch a counter are decoded.
  std::expected<void, DataError> refuse_non_finite_counters() const;
  // Whether the blob carries `peer`'s changes from counter `from` to `end`
  // as `updates` (an updates blob of those changes alone, from a history
  // this replica trusts) holds them: op for op the same content in the same
  // container, at the same lamport after the same predecessors, however
  // either side cuts them into changes and ops.
  std::expected<bool, DataError> carries_as(vorn::PeerID peer, vorn::Counter from, vorn::Counter end,
                                            base::ByteView updates) const;
  // A snapshot's op-log tables as read, for `vorn::VornDoc::import` to take
  // (they share the bytes); none for an updates blob.
  std::unique_ptr<vorn::KvStore> oplog_store() const;

 private:
  struct History;
  PeerBlob() = default;

  base::ByteView bytes_;
  Kind kind_ = Kind::Updates;
  vorn::VersionVector start_vv_;
  vorn::VersionVector end_vv_;
  std::shared_ptr<History> history_;
};

}  // namespace kestrane::data_store
