#pragma once

// A document's snapshot record under "data_docs", key id space/doc. A
// snapshot that fits one record is stored whole there. A larger one (a long
// history that cannot be trimmed yet) is cut into parts stored under
// space/doc/<generation>-<index>, and the record at space/doc becomes a
// manifest naming the parts; the manifest is written after its parts and
// names a generation of its own, so a run that stops before it leaves the
// previous snapshot whole, and parts no manifest names are deleted by the
// next write. Every record goes through the sealing gates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "persistence/persist_context.h"
#include "protocol_api/ports/protocol_state_store.h"

namespace kestrane::data_store {

// The largest part, and so the largest snapshot kept whole: one record.
inline constexpr std::uint64_t kSnapshotPartBytes = 4194304;
// A manifest naming more parts than this is not read.
inline constexpr std::uint64_t kSnapshotPartsMax = 1024;

struct SnapshotFound {
  base::Bytes blob;
  std::uint64_t generation = 0;  // 0 for a snapshot stored whole
};
struct SnapshotAbsent {};
// Unreadable for good: a damaged record or manifest, or a part missing.
struct SnapshotUnreadable {};
// Sealed under a record key this session does not have.
struct SnapshotSkipped {};
using SnapshotRead = std::variant<SnapshotFound, SnapshotAbsent, SnapshotUnreadable, SnapshotSkipped>;

// The record (and its parts) as stored; a failing store is an error.
protocol::StateResult<SnapshotRead> read_snapshot_record(const persistence::PersistContext& ctx,
                                                         protocol::ProtocolStateStorageProvider& store,
                                                         std::string_view space, std::string_view doc);

// Writes the blob whole, or as the parts of `generation` and then their
// manifest; then deletes the parts of every other generation (a failed
// deletion only leaves them for the next write).
protocol::StateResult<void> write_snapshot_record(const persistence::PersistContext& ctx,
                                                  protocol::ProtocolStateStorageProvider& store,
                                                  std::string_view space, std::string_view doc, base::ByteView blob,
                                                  std::uint64_t generation);

// Deletes the record and every part of it, going on past failures; the
// first failure, if any.
protocol::StateResult<void> remove_snapshot_record(protocol::ProtocolStateStorageProvider& store,
                                                   std::string_view space, std::string_view doc);

// The key id of one part, and the manifest's text.
std::string snapshot_part_key_id(std::string_view space, std::string_view doc, std::uint64_t generation,
                                 std::uint64_t index);
std::string write_snapshot_manifest(std::uint64_t generation, std::uint64_t parts, std::uint64_t bytes);

}  // namespace kestrane::data_store
