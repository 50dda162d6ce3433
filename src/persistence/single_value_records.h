#pragma once

// The records kept once per install under "current": the Lamport clock, the
// Nostr receive watermark and the deduplicator's seen set; and the settling
// of the per-install record key at encryption start-up.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_error.h"
#include "core/message_factory.h"
#include "persistence/persist_context.h"

namespace kestrane::persistence {

inline constexpr std::size_t kDedupSeenExportLimit = 5000;

// What was last stored, so the next trigger knows whether to write again.
struct SingleValueMarks {
  std::optional<std::uint64_t> persisted_nostr_watermark;
  std::uint64_t dedup_unsaved_changes = 0;
  std::uint64_t dedup_last_persist_ms = 0;  // monotonic
};

struct DedupSeenEntry {
  std::string id;
  std::uint64_t seen_at_ms = 0;
};

// {"version":1,"entries":[{"id":…,"seen_at_ms":…},…]}: newest first, ties by
// id, at most 5000 entries.
std::string dedup_seen_record_json(std::vector<DedupSeenEntry> entries);

struct DedupSeenRecord {
  std::uint64_t version = 0;
  std::vector<DedupSeenEntry> entries;
};
// The object form, or the two members as a two-element array.
base::json::Result<DedupSeenRecord> read_dedup_seen_record(std::string_view text);

// The clock's checkpoint, for the message factory, which keeps its own marks
// and logs its own failure (the error's display text): `Needed` awaited;
// `Riding` unawaited and only when the store owes a sync already (durable
// then), else nothing; `Unawaited` unawaited (durable when the store owes a
// sync or writes through). Without a store nothing is written.
std::expected<core::LamportStored, std::string> store_lamport_clock(const PersistContext& ctx, std::uint64_t value,
                                                                    core::LamportWrite write);
void persist_nostr_watermark(const PersistContext& ctx, SingleValueMarks& marks, std::uint64_t value);
// `entries` is the deduplicator's export (empty in its Bloom mode).
void persist_dedup_seen_set(const PersistContext& ctx, SingleValueMarks& marks, std::vector<DedupSeenEntry> entries);
// The same for a caller that keeps its own counters: true once written.
bool store_dedup_seen_set(const PersistContext& ctx, std::vector<DedupSeenEntry> entries);

// Loads the record key from the secure store into `ctx`, regenerating it when
// the stored one is absent or unusable; leaves none when the store fails.
void settle_protocol_state_record_key(PersistContext& ctx);

}  // namespace kestrane::persistence
