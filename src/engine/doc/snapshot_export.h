#pragma once

#include <expected>

#include "base/bytes.h"
#include "engine/common/error.h"
#include "engine/doc/fast_snapshot.h"
#include "engine/version/frontiers.h"

// The snapshot bodies that carry the state of another version than the
// current one: shallow, state-only and snapshot-at. Each moves the document
// state to the versions it reads (without events) and back; afterwards the
// document is at the version and detached flag it had. The caller holds the
// document's transaction slot, with no transaction open.

namespace vorn {

class VornDoc;

// Above this many ops after its start, a shallow snapshot carries the
// latest state too; the importer replays fewer itself.
inline constexpr std::int64_t kShallowLatestStateOps = 256;

// Every id known to the op log, and none before its shallow root.
std::expected<void, EncodeError> check_frontiers_exportable(VornDoc& doc, const Frontiers& f);

struct ShallowSnapshot {
  SnapshotParts parts;
  Frontiers start;
};
std::expected<ShallowSnapshot, EncodeError> build_shallow_snapshot(VornDoc& doc, const Frontiers& f);
std::expected<void, EncodeError> write_state_only_snapshot(VornDoc& doc, const Frontiers& f,
                                                           kestrane::base::Bytes& out);
std::expected<void, EncodeError> write_snapshot_at(VornDoc& doc, const Frontiers& f, kestrane::base::Bytes& out);

}  // namespace vorn
