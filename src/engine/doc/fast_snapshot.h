#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "engine/arena/engine_arena.h"
#include "engine/change/change.h"
#include "engine/common/error.h"

// The FastSnapshot body: three sections, each a u32 little-endian length
// and its bytes: the op log, the current state (or the single byte "E" when
// none is stored) and the state at the shallow root (empty for a complete
// history). Nothing follows.

namespace vorn {

inline constexpr std::uint8_t kNoStateMarker = 0x45;

struct SnapshotParts {
  kestrane::base::Bytes oplog;
  std::optional<kestrane::base::Bytes> state;
  kestrane::base::Bytes shallow_root;
};

// Views into the body.
struct SnapshotSections {
  kestrane::base::ByteView oplog;
  std::optional<kestrane::base::ByteView> state;
  kestrane::base::ByteView shallow_root;
};

void write_fast_snapshot_body(const SnapshotParts& parts, kestrane::base::Bytes& out);
std::expected<kestrane::base::Bytes, EncodeError> encode_fast_snapshot_blob(const SnapshotParts& parts);
// The section checks, before any document is touched.
std::expected<SnapshotSections, VornError> split_fast_snapshot_body(kestrane::base::ByteView body);
// The op-log section read as changes, sorted by lamport (stable).
std::expected<std::vector<Change>, VornError> decode_snapshot_oplog(EngineArena& arena, kestrane::base::ByteView oplog);

}  // namespace vorn
