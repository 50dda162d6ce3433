/*
 * Keeps the table of outbound media descriptors in memory in step with their stored records.
 * Restoring lists the stored keys, reads and filters them, trims the survivors to the cap and only
 * then fills the table. Later changes touch the table first and the store second. Deletions during
 * a restore draw on a budget shared through the caller, so a rejected record may stay on disk
 * while still being kept out of the table.
 */
#include "protocol/media_descriptors.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/log.h"
#include "persistence/media_descriptor_records.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"
#include "protocol/installation.h"
#include "reliability/record_order.h"

namespace kestrane::protocol {
namespace {

using persistence::kStorageLogTarget;

constexpr std::int64_t kMediaMinUnixMs = -62'167'219'200'000;  // 0000-01-01T00:00:00Z

// now less the lifetime, or nothing when that leaves the date range.
std::optional<base::UtcDateTime> media_cutoff(std::int64_t now_ms, std::uint64_t lifetime_ms) {
  // A lifetime above the signed 64-bit maximum could not be cast below without changing its value.
  // No cutoff means that no descriptor expires.
  if (lifetime_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  std::int64_t at = 0;
  // With now at 1,000 and a lifetime of 5,000 the result is -4,000, which is still a valid date
  // before 1970; only overflow or a date before year 0 gives no cutoff.
  if (__builtin_sub_overflow(now_ms, static_cast<std::int64_t>(lifetime_ms), &at) || at < kMediaMinUnixMs)
    return std::nullopt;
  return base::UtcDateTime::from_unix_ms(at);
}

}  // namespace

// The id is read again after the erase, so it must not view text owned by the table entry being
// removed.
void clear_media_descriptor(MediaDescriptorTable& table, const persistence::PersistContext& ctx, std::string_view file_id) {
  if (auto it = table.find(std::string(file_id)); it != table.end()) table.erase(it);
  persistence::clear_media_descriptor_record(ctx, file_id);
}

std::expected<void, ProtocolError> MediaDescriptors::restore(persistence::DeleteBudget& share) {
  const persistence::PersistContext ctx = installation_.persist_context();
  // Without a store this succeeds and leaves the table as it was.
  if (!ctx.state_store) return {};
  auto listed = ctx.state_store->list_keys(persistence::kMediaDescriptorsKeyType);
  std::vector<std::string> keys;
  // NotFound is taken as an empty list, so a first start does not fail here.
  if (listed) {
    keys = std::move(*listed);
  } else if (listed.error().kind() != ProtocolStateError::Kind::NotFound) {
    return std::unexpected(ProtocolError::internal("Failed to list media descriptors: " + listed.error().display()));
  }
  const std::optional<base::UtcDateTime> cutoff =
      media_cutoff(env_.wall_clock_ms(), config_.retry.outbox_max_lifetime_ms);
  auto drop = [&](const std::string& file_id) {
    // Once the share refuses a deletion the record stays stored, but the caller's loop still
    // leaves it out.
    if (persistence::DeleteBudget::try_spend(&share))
      persistence::delete_media_descriptor_record(ctx.state_store, file_id);
  };
  std::vector<MediaTransferDescriptor> kept;
  const std::size_t visited = std::min(keys.size(), kMediaDescriptorScanCap);
  for (std::size_t i = 0; i < visited; ++i) {
    const std::string& key = keys[i];
    auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, persistence::kMediaDescriptorsKeyType,
                                                        key, &share);
    // A record that cannot be read or is not found is passed over without calling drop; only
    // unparsable, expired or surplus ones reach it.
    if (!read) continue;
    const auto* found = std::get_if<persistence::ReadFound>(&*read);
    if (!found) continue;
    auto descriptor = MediaTransferDescriptor::from_json(base::as_chars(found->value));
    if (!descriptor) {
      KLOG_WARN(kStorageLogTarget, "Dropping corrupted media descriptor", {"file_id", key},
                {"error", descriptor.error().display()});
      drop(key);
      continue;
    }
    // A descriptor queued exactly at the cutoff is dropped too, because it must be strictly newer
    // to stay.
    if (cutoff && !(*cutoff < descriptor->queued_at)) {
      KLOG_DEBUG(kStorageLogTarget, "Dropping expired media descriptor", {"file_id", key});
      drop(key);
      continue;
    }
    kept.push_back(std::move(*descriptor));
  }
  if (kept.size() > kMediaDescriptorRestoreCap) {
    // The sort decides which descriptors survive, since everything from index 16 on goes: with 20
    // kept, those at 16 to 19 are dropped. At 16 or fewer no sort is needed.
    reliability::sort_restored_media_descriptors(kept);
    for (std::size_t i = kMediaDescriptorRestoreCap; i < kept.size(); ++i) drop(kept[i].file_id);
    kept.resize(kMediaDescriptorRestoreCap);
  }
  if (share.exhausted)
    KLOG_WARN(kStorageLogTarget,
              "Media descriptor prune hit its share of the launch delete budget; the rest is left on disk for a later "
              "launch",
              {"deleted", std::to_string(share.spent)}, {"budget", std::to_string(persistence::kLaunchDeleteBudget)});
  auto& table = table_;
  for (auto& d : kept) {
    // The id is copied out first so that the key does not depend on the descriptor being moved
    // from.
    const std::string file_id = d.file_id;
    table.insert_or_assign(file_id, std::move(d));
  }
  if (!kept.empty())
    KLOG_INFO(kStorageLogTarget, "Restored media transfer descriptors from storage", {"count", std::to_string(kept.size())});
  return {};
}

std::optional<MediaTransferDescriptor> MediaDescriptors::find(const std::string& file_id) const {
  if (auto it = table_.find(file_id); it != table_.end()) return it->second;
  return std::nullopt;
}

std::vector<MediaTransferDescriptor> MediaDescriptors::all() const {
  std::vector<MediaTransferDescriptor> out;
  for (const auto& [id, d] : table_) out.push_back(d);
  return out;
}

void MediaDescriptors::persist(const MediaTransferDescriptor& descriptor) {
  table_.insert_or_assign(descriptor.file_id, descriptor);
  persistence::persist_media_descriptor(installation_.persist_context(), descriptor);
}

void MediaDescriptors::clear(std::string_view file_id) {
  clear_media_descriptor(table_, installation_.persist_context(), file_id);
}

void MediaDescriptors::interruption_reported(const std::string& file_id) {
  auto it = table_.find(file_id);
  // An unknown id or a repeated report returns before any write to the store.
  if (it == table_.end() || it->second.interruption_reported) return;
  it->second.interruption_reported = true;
  persistence::persist_media_descriptor(installation_.persist_context(), it->second);
}

void MediaDescriptors::settle_ended(const std::vector<event::MediaSendFailed>& ended) {
  for (const event::MediaSendFailed& e : ended) {
    if (!table_.contains(e.file_id)) continue;
    // An interrupted transfer keeps its descriptor and is only marked; any other outcome removes
    // it. Ids not in the table were skipped above.
    if (e.reason == kMediaInterruptedReason)
      interruption_reported(e.file_id);
    else
      clear(e.file_id);
  }
}

}  // namespace kestrane::protocol
