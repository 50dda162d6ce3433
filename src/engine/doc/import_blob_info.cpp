/*
 * Describes an import blob without applying it to a document. The header is parsed first and its
 * mode picks the path. A snapshot has its section lengths checked and its op log loaded into a
 * temporary OpLog, which then answers for versions, frontiers and timestamps. An update blob is
 * decoded into changes, from which the same fields are worked out by hand. Other modes are
 * refused.
 */
#include "engine/doc/import_blob_info.h"

#include <limits>

#include "engine/encoding/blob.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/oplog.h"
#include "engine/oplog/updates_body.h"

namespace vorn {

using kestrane::base::ByteView;

namespace {

std::size_t u32_le(ByteView b, std::size_t at) {
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::size_t>(b[at + i]) << (8 * i);
  return n;
}

// The counters a change spans; a damaged blob can claim more than a counter holds.
std::expected<Counter, VornError> change_len(const Change& c) {
  if (c.ops.empty()) return 0;
  const Op& last = c.ops[c.ops.size() - 1];
  // Worked out in 64 bits: a first op at counter 5 and a last op at counter 9 with 3 atoms give 9
  // + 3 - 5 = 7.
  std::int64_t n = std::int64_t{last.counter} + static_cast<std::int64_t>(last.atom_len()) - c.ops[0].counter;
  if (n < 0 || n > std::numeric_limits<Counter>::max()) return std::unexpected(VornError::DecodeDataCorruptionError{});
  return static_cast<Counter>(n);
}

}  // namespace

std::expected<ImportBlobInfo, VornError> inspect_import_blob(ByteView blob) {
  auto header = parse_blob_header(blob);
  // The header comes checked, its checksum included.
  if (!header) return std::unexpected(header.error());
  ImportBlobInfo info;
  switch (header->mode) {
    case EncodeMode::FastSnapshot: {
      ByteView body = header->body;
      auto corrupt = [] { return std::unexpected(VornError(VornError::DecodeDataCorruptionError{})); };
      if (body.size() < 4) return corrupt();
      std::size_t oplog_len = u32_le(body, 0);
      // The first test must pass before the second subtracts `oplog_len`, or the unsigned
      // difference could wrap. The remaining 4 bytes are the next section's length field.
      if (oplog_len > body.size() - 4 || body.size() - 4 - oplog_len < 4) return corrupt();
      std::size_t at = 4 + oplog_len;
      std::size_t state_len = u32_le(body, at);
      if (state_len > body.size() - at - 4 || body.size() - at - 4 - state_len < 4) return corrupt();
      at += 4 + state_len;
      std::size_t shallow_len = u32_le(body, at);
      // The last section must fill the body exactly. With lengths 10, 1 and 0 the body has 23
      // bytes: `at` goes from 14 to 19, and 23 - 19 - 4 leaves 0.
      if (shallow_len != body.size() - at - 4) return corrupt();
      // Only the op log is loaded, into an arena of its own; the state's bytes are skipped and the
      // shallow root counts only by its length.
      OpLog log{EngineArena{}};
      auto ok = log.init_from_change_store(SharedBytes::copy_of(body.subspan(4, oplog_len)));
      if (!ok) return std::unexpected(ok.error());
      info.start_frontiers = log.dag().shallow_root_frontiers();
      info.start_timestamp = info.start_frontiers.empty() ? 0 : log.max_timestamp_of_known_frontiers(info.start_frontiers);
      info.end_timestamp = log.frontiers().empty() ? 0 : log.max_timestamp_of_frontiers(log.frontiers());
      std::uint32_t count = 0;
      log.change_store().visit_all_changes([&](const Change&) { ++count; });
      info.change_count = count;
      info.start_vv = VersionVector::from_persistent(log.dag().shallow_root_vv());
      info.end_vv = log.vv();
      info.mode = shallow_len != 0 ? ImportBlobKind::ShallowSnapshot : ImportBlobKind::Snapshot;
      return info;
    }
    case EncodeMode::FastUpdates: {
      EngineArena arena;
      auto changes = decode_updates(VersionVector{}, header->body, arena);
      if (!changes) return std::unexpected(changes.error());
      for (const Change& c : *changes) {
        auto n = change_len(c);
        if (!n) return std::unexpected(n.error());
        PeerID p = c.id.peer;
        Counter start = c.id.counter;
        std::int64_t end64 = std::int64_t{start} + *n;
        if (end64 > std::numeric_limits<Counter>::max()) return std::unexpected(VornError::DecodeDataCorruptionError{});
        auto end = static_cast<Counter>(end64);
        auto s = info.start_vv.map().find(p);
        // Each peer's range widens to its lowest start and highest end, whatever the order of the
        // changes: 15..20 followed by 10..15 gives 10..20, the end being exclusive.
        if (s == info.start_vv.map().end() || start < s->second) info.start_vv.set(p, start);
        auto e = info.end_vv.map().find(p);
        if (e == info.end_vv.map().end() || end > e->second) info.end_vv.set(p, end);
      }
      // A second pass, because a dependency can be judged only once every peer's lowest start is
      // known. If a peer starts at 10, a dependency on its counter 12 is skipped and one on
      // counter 9 becomes a start frontier.
      for (const Change& c : *changes) {
        for (ID dep : c.deps.ids()) {
          auto s = info.start_vv.map().find(dep.peer);
          if (s != info.start_vv.map().end() && dep.counter >= s->second) continue;
          info.start_frontiers.push(dep);
        }
      }
      if (!changes->empty()) {
        // The first and last change in decoded order, not the smallest and largest timestamps.
        // With no changes both stay 0.
        info.start_timestamp = changes->front().timestamp;
        info.end_timestamp = changes->back().timestamp;
      }
      info.change_count = static_cast<std::uint32_t>(changes->size());
      info.mode = ImportBlobKind::Updates;
      return info;
    }
    default: return std::unexpected(VornError::ImportUnsupportedEncodingMode{});
  }
}

}  // namespace vorn
