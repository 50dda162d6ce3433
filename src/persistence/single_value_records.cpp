/*
 * Writes the records that exist once per install and settles the key that sealed records need. The
 * clock and the watermark are stored as eight bytes and the seen set as JSON, each through the
 * persist gate under the same fixed id. The marks move only after a successful write, so a failure
 * leaves them as they were for the next trigger. Settling the key clears the context's key first
 * and sets it again only when one was loaded or a new one was stored.
 */
#include "persistence/single_value_records.h"

#include <algorithm>
#include <array>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "crypto/secret_bytes.h"
#include "persistence/persist_gate.h"
#include "persistence/record_catalogue.h"
#include "protocol_api/storage/record_key_load.h"

namespace kestrane::persistence {
namespace {

// Takes the low byte first, so the stored order does not depend on the host: 258 (0x0102) becomes
// 02 01 and six zero bytes.
std::array<std::uint8_t, 8> little_endian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// `failure` is the log message for a refused write. A missing store also gives false, but without
// a log line.
bool write_u64_record(const PersistContext& ctx, std::string_view key_type, std::uint64_t value, const char* failure) {
  if (!ctx.state_store) return false;
  const auto bytes = little_endian(value);
  auto stored = persist_protocol_state_record(ctx, *ctx.state_store, key_type, kCurrentKeyId, bytes);
  if (!stored) {
    KLOG_WARN(kStorageLogTarget, failure, {"error", stored.error().display()});
    return false;
  }
  return true;
}

}  // namespace

base::json::Result<DedupSeenRecord> read_dedup_seen_record(std::string_view text) {
  namespace json = base::json;
  static constexpr json::Field kEntryFields[] = {{"id"}, {"seen_at_ms"}};
  static constexpr json::RecordLayout kEntryLayout{"struct DedupSeenEntry", kEntryFields};
  // The order matters: the callbacks below tell the fields apart by index, here 0 for the version
  // and 1 for the entries.
  static constexpr json::Field kFields[] = {{"version"}, {"entries"}};
  static constexpr json::RecordLayout kLayout{"struct DedupSeenRecord", kFields};
  return json::read_whole(text, [](json::Reader& r) -> json::Result<DedupSeenRecord> {
    DedupSeenRecord out;
    auto done = json::read_record(r, kLayout, [&](std::size_t i) -> json::Result<void> {
      if (i == 0) return json::read_into(r, out.version);
      if (auto begun = r.begin_array("a sequence"); !begun) return std::unexpected(begun.error());
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        // The end of the array is the only successful way out of the loop; an empty array leaves
        // `entries` empty.
        if (!*more) return {};
        DedupSeenEntry e;
        auto entry = json::read_record(r, kEntryLayout, [&](std::size_t j) -> json::Result<void> {
          if (j == 0) return json::read_into(r, e.id);
          return json::read_into(r, e.seen_at_ms);
        });
        if (!entry) return std::unexpected(entry.error());
        out.entries.push_back(std::move(e));
      }
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

std::string dedup_seen_record_json(std::vector<DedupSeenEntry> entries) {
  // Sorting has to come before the cut below, so that the oldest entries are the ones dropped.
  // With 5001 entries, the one with the smallest time goes, or on a tie the one with the greater
  // id.
  std::sort(entries.begin(), entries.end(), [](const DedupSeenEntry& a, const DedupSeenEntry& b) {
    if (a.seen_at_ms != b.seen_at_ms) return a.seen_at_ms > b.seen_at_ms;
    return a.id < b.id;
  });
  if (entries.size() > kDedupSeenExportLimit) entries.resize(kDedupSeenExportLimit);
  std::string out;
  out.reserve(128);
  base::json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.unsigned_int(1);
  w.key("entries");
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("id");
    w.string(e.id);
    w.key("seen_at_ms");
    w.unsigned_int(e.seen_at_ms);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::expected<core::LamportStored, std::string> store_lamport_clock(const PersistContext& ctx, std::uint64_t value,
                                                                    core::LamportWrite write) {
  using core::LamportStored;
  if (!ctx.state_store) return LamportStored::NotWritten;
  // Read once before the write, so the Riding test and the answer at the end rest on the same
  // reading.
  const protocol::SyncDue due = ctx.state_store->sync_due();
  if (write == core::LamportWrite::Riding && due != protocol::SyncDue::Owed) return LamportStored::NotWritten;
  const auto bytes = little_endian(value);
  // Needed is awaited: a restart resumes one stride past it, so a message
  // stamped past the stride before it must not leave before it is on disk.
  const RecordWrite mode = write == core::LamportWrite::Needed ? RecordWrite::Ordinary : RecordWrite::Unawaited;
  auto stored = persist_protocol_state_record(ctx, *ctx.state_store, "lamport_clock", kCurrentKeyId, bytes, mode);
  if (!stored) return std::unexpected(stored.error().display());
  // A write that was not awaited still counts as durable unless the store reported NotOwed. A
  // Riding write that gets this far is durable in any case, since it needed Owed to pass the test
  // above.
  if (write == core::LamportWrite::Needed || due != protocol::SyncDue::NotOwed) return LamportStored::Durable;
  return LamportStored::Written;
}

void persist_nostr_watermark(const PersistContext& ctx, SingleValueMarks& marks, std::uint64_t value) {
  if (write_u64_record(ctx, "nostr_watermark", value, "Failed to persist Nostr receive watermark"))
    marks.persisted_nostr_watermark = value;
}

bool store_dedup_seen_set(const PersistContext& ctx, std::vector<DedupSeenEntry> entries) {
  if (!ctx.state_store) return false;
  const std::string record = dedup_seen_record_json(std::move(entries));
  // Unawaited: the seen set is stored every 32 changes or 5 seconds, never per message.
  auto stored = persist_protocol_state_record(ctx, *ctx.state_store, "dedup_seen_ids", kCurrentKeyId,
                                              base::as_bytes(record), RecordWrite::Unawaited);
  if (!stored) {
    KLOG_WARN(kStorageLogTarget, "Failed to persist deduplicator seen set", {"error", stored.error().display()});
    return false;
  }
  return true;
}

void persist_dedup_seen_set(const PersistContext& ctx, SingleValueMarks& marks, std::vector<DedupSeenEntry> entries) {
  // On failure the change count and the time stay as they are, so the unsaved changes are still
  // counted.
  if (!store_dedup_seen_set(ctx, std::move(entries))) return;
  marks.dedup_unsaved_changes = 0;
  // Without an environment there is no clock to read, and the mark falls back to 0.
  marks.dedup_last_persist_ms = ctx.env ? ctx.env->monotonic_ms() : 0;
}

void settle_protocol_state_record_key(PersistContext& ctx) {
  // Clearing first means that every early return below leaves the context without a key, not with
  // an earlier one.
  ctx.clear_record_key();
  if (!ctx.secure_store) return;
  auto loaded = protocol::load_protocol_state_record_key(*ctx.secure_store);
  if (auto* present = std::get_if<protocol::RecordKeyPresent>(&loaded)) {
    KLOG_DEBUG(kStorageLogTarget, "Restored protocol state record key from secure storage");
    ctx.record_key = present->key;
    return;
  }
  // A failed load must not go on to generate a key: the old one may still be in the store, and
  // overwriting it would make the records sealed under it unreadable.
  if (auto* failed = std::get_if<protocol::RecordKeyFailed>(&loaded)) {
    KLOG_WARN(kStorageLogTarget,
              "Failed to load protocol state record key; sensitive protocol state will not be persisted this session",
              {"error", failed->error.display()});
    return;
  }
  // An invalid key is only logged here and then replaced below. An absent one takes the same path
  // without this warning.
  if (auto* invalid = std::get_if<protocol::RecordKeyInvalid>(&loaded))
    KLOG_WARN(kStorageLogTarget,
              "Protocol state record key is not a key and cannot be recovered; regenerating. Every record sealed "
              "under the old key is unrecoverable and will be settled as failed on restore; this is not routine key "
              "generation",
              {"reason", invalid->reason});
  protocol::RecordKey fresh{};
  if (ctx.env)
    ctx.env->random_bytes(fresh);
  else
    base::system_env()->random_bytes(fresh);
  // The key is stored before the context gets it. If it were used without being stored, records
  // sealed with it could not be opened after a restart.
  auto stored = ctx.secure_store->store(protocol::kRecordKeyType, protocol::kRecordKeyId, fresh);
  if (!stored) {
    KLOG_WARN(kStorageLogTarget,
              "Failed to persist protocol state record key; sensitive protocol state will not be persisted this "
              "session",
              {"error", stored.error().display()});
    // The unused key is wiped from the stack; the success path below does the same once the
    // context has its copy.
    crypto::secure_zero(fresh);
    return;
  }
  KLOG_INFO(kStorageLogTarget, "Generated and persisted per-install protocol state record key");
  ctx.record_key = fresh;
  crypto::secure_zero(fresh);
}

}  // namespace kestrane::persistence
