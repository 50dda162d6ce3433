/*
 * Keeps per-peer security facts in step between the in-memory peer table and the secure store. The
 * record functions update the table first and build the stored entry from it afterwards, so a
 * write carries the newly changed fact. Without a secure store the table still changes but nothing
 * is written. Restoring runs the other way, turning stored entries back into table state.
 */
#include "protocol/encryption_capability.h"

#include <algorithm>

#include "base/log.h"
#include "core/identifier.h"
#include "persistence/encryption_capable_records.h"
#include "persistence/record_catalogue.h"
#include "protocol/control_admission.h"
#include "protocol/restore_limits.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kCapabilityRestoreTarget = persistence::kStorageLogTarget;

// Takes a fresh snapshot of the peer's facts, so whichever fact prompted the write, the other ones
// are carried along and not lost when the record is rewritten.
persistence::EncryptionCapableEntry entry_of(const CapabilityRecordContext& ctx, const std::string& peer) {
  persistence::EncryptionCapableEntry entry;
  const std::int64_t now = ctx.persist.env->wall_clock_ms();
  // A clock before the epoch is stored as 0; casting -5 directly would give 18446744073709551611.
  entry.last_seen_ms = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  entry.ctrl_freshness_proved = ctx.peers.control_freshness_proved(peer);
  // 0 stands for "no mark" in the record, and the restore skips 0 for the same reason.
  entry.last_reset_ms = ctx.peers.spent_reset_mark(peer).value_or(0);
  return entry;
}

// Writes the peer's record; false (after the warning) when the store refused it.
bool write_record(const CapabilityRecordContext& ctx, const std::string& peer,
                  const persistence::EncryptionCapableEntry& entry, const char* failure_text) {
  auto stored = persistence::persist_encryption_capable_entry(ctx.persist, peer, entry);
  if (stored) return true;
  KLOG_WARN(kSecurityTarget, failure_text, {"peer_id", peer}, {"error", stored.error().display()});
  return false;
}

}  // namespace

void record_encryption_capable_peer(const CapabilityRecordContext& ctx, const std::string& peer) {
  if (!ctx.peers.mark_encryption_capable(peer)) return;
  // The persisted note is set only after a successful write, so a failed one leaves this test
  // false and the next call tries again.
  if (ctx.peers.capability_persisted(peer)) return;
  if (!ctx.persist.secure_store) return;
  if (write_record(ctx, peer, entry_of(ctx, peer), "Failed to persist encryption-capability record"))
    ctx.peers.note_capability_persisted(peer);
}

void record_control_freshness(const CapabilityRecordContext& ctx, const std::string& peer) {
  if (!ctx.peers.is_encryption_capable_peer(peer)) return;
  // The ratchet must move before entry_of reads the table, or the record would be written without
  // the new proof.
  if (!ctx.peers.ratchet_control_freshness(peer)) return;
  if (!ctx.persist.secure_store) return;
  (void)write_record(ctx, peer, entry_of(ctx, peer), "Failed to persist control-freshness ratchet");
}

void record_spent_reset_mark(const CapabilityRecordContext& ctx, const std::string& peer, std::uint64_t mark) {
  // The table takes the mark even for a peer that is not encryption-capable; only the write below
  // is conditional.
  ctx.peers.set_spent_reset_mark(peer, mark);
  if (!ctx.peers.is_encryption_capable_peer(peer) || !ctx.persist.secure_store) return;
  persistence::EncryptionCapableEntry entry = entry_of(ctx, peer);
  // The record gets the mark passed in, whatever the table returned to entry_of.
  entry.last_reset_ms = mark;
  (void)write_record(ctx, peer, entry, "Failed to persist the spent-reset mark");
}

// Reads everything first and applies it afterwards; one bad record is skipped without stopping the
// rest.
void restore_encryption_capable_peers(const CapabilityRecordContext& records) {
  const persistence::PersistContext& ctx = records.persist;
  if (!ctx.secure_store) return;
  auto listed = ctx.secure_store->list_keys(persistence::kEncryptionCapableLabel);
  if (!listed) {
    KLOG_WARN(kCapabilityRestoreTarget, "Failed to list encryption-capability records, starting empty",
              {"error", listed.error().display()});
    return;
  }
  const std::size_t n = std::min(listed->size(), kRestoreListCap);
  std::vector<std::pair<std::string, persistence::EncryptionCapableEntry>> read;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& peer = (*listed)[i];
    if (!core::UserId::parse(peer)) {
      KLOG_WARN(kCapabilityRestoreTarget, "Skipping capability record with invalid peer ID", {"peer_id", peer});
      continue;
    }
    auto loaded = ctx.secure_store->load(persistence::kEncryptionCapableLabel, peer);
    if (!loaded) {
      KLOG_WARN(kCapabilityRestoreTarget, "Failed to load capability record", {"peer_id", peer},
                {"error", loaded.error().display()});
      continue;
    }
    // A listed key whose value is absent is passed over without a warning.
    if (!*loaded) continue;
    auto entry = persistence::EncryptionCapableEntry::from_json(base::as_chars(**loaded));
    if (!entry) {
      KLOG_WARN(kCapabilityRestoreTarget, "Skipping corrupted capability record", {"peer_id", peer},
                {"error", entry.error().display()});
      continue;
    }
    read.emplace_back(peer, *entry);
  }
  if (listed->size() > kRestoreListCap)
    KLOG_WARN(kCapabilityRestoreTarget,
              "Capability store listed more peers than any legitimate run can produce; ignoring the tail rather than "
              "pruning it, since a dropped record re-opens the plaintext gate",
              {"listed", std::to_string(listed->size())}, {"cap", std::to_string(kRestoreListCap)});
  for (const auto& [peer, entry] : read) {
    // Noted before the peer is marked, so a peer that already has a record is not written again as
    // new.
    records.peers.note_capability_persisted(peer);
    // The local user's own id, or a full set: the record's facts stay unused.
    if (!records.peers.mark_encryption_capable(peer)) continue;
    // Facts are only ever raised here: a false flag or a zero mark leaves the table as it is.
    if (entry.ctrl_freshness_proved) records.peers.ratchet_control_freshness(peer);
    if (entry.last_reset_ms != 0) records.peers.set_spent_reset_mark(peer, entry.last_reset_ms);
  }
  // The count covers the records read, including those the peer table declined.
  if (!read.empty())
    KLOG_INFO(kCapabilityRestoreTarget, "Restored encryption-capability records from storage",
              {"count", std::to_string(read.size())});
}

void remember_first_error(std::optional<std::string>& slot, const ProtocolStateError& error) {
  if (!slot) slot = error.display();
}

}  // namespace kestrane::protocol
