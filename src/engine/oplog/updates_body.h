#pragma once

#include <expected>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "engine/arena/engine_arena.h"
#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/version/version_vector.h"

// The FastUpdates body: [LEB128 block length][change block], repeated, blocks
// in key order, no count and no terminator.

namespace vorn {

class OpLog;
class ChangeStore;

// Every change the op log has beyond `from`; a stored block that does not
// parse fails the export.
std::expected<void, VornError> export_updates_from(OpLog& oplog, const VersionVector& from,
                                                   kestrane::base::Bytes& out);
// Every change part inside the spans (a span running backwards covers end + 1
// to start inclusive).
std::expected<void, VornError> export_updates_in_spans(ChangeStore& store, std::span<const IdSpan> spans,
                                                       kestrane::base::Bytes& out);
// The changes of a body beyond `known`, sorted by lamport (stable). `held`,
// when given, is the caller's hold on the lock the arena shares (see
// EngineArena::share_lock): text goes into the arena under it.
std::expected<std::vector<Change>, VornError> decode_updates(const VersionVector& known, kestrane::base::ByteView body,
                                                             EngineArena& arena,
                                                             const ReentrantLock::Hold* held = nullptr);
// The same into `out`, which it leaves empty on a failure: an import reuses
// the vector's room.
std::expected<void, VornError> decode_updates_into(const VersionVector& known, kestrane::base::ByteView body,
                                                   EngineArena& arena, const ReentrantLock::Hold* held,
                                                   std::vector<Change>& out);

}  // namespace vorn
