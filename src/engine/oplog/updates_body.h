#pragma once

#include <expected>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "engine/arena/engine_arena.h"
#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/encoding/change_block_codec.h"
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

namespace detail {
// decode_updates_into's read of a body block by block.
std::expected<void, VornError> decode_update_blocks(const VersionVector& known, kestrane::base::ByteView body,
                                                    EngineArena& arena, const ReentrantLock::Hold* held,
                                                    std::vector<Change>& out);
}  // namespace detail

// The same into `out`, which it leaves empty on a failure: an import reuses
// the vector's room, and the one change the last import may have left in
// it. Most updates are one block of under 128 bytes holding one change of
// one text edit: that body is read here, with no loop over blocks and no
// sort, over that change when there is one.
inline std::expected<void, VornError> decode_updates_into(const VersionVector& known, kestrane::base::ByteView body,
                                                          EngineArena& arena, const ReentrantLock::Hold* held,
                                                          std::vector<Change>& out) {
  if (out.size() > 1) out.clear();
  if (body.size() >= 2 && body[0] < 0x80 && body[0] == body.size() - 1 &&
      decode_plain_one_text_change(body.subspan(1), arena, out, held, !out.empty())) {
    // Cut to what `known` lacks; a change that starts past it, as most do,
    // is kept whole.
    if (!trim_front(out.front(), known.get(out.front().id.peer))) out.clear();
    return {};
  }
  return detail::decode_update_blocks(known, body, arena, held, out);
}

}  // namespace vorn
