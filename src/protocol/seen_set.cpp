#include "protocol/seen_set.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/log.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"
#include "persistence/single_value_records.h"

namespace kestrane::protocol {
namespace {

constexpr std::uint64_t kSeenSetSecondNs = 1'000'000'000ull;
constexpr std::uint32_t kDedupChangesBeforeWrite = 31;
constexpr std::uint64_t kDedupWriteIntervalNs = 5 * kSeenSetSecondNs;
constexpr std::string_view kDedupKeyType = "dedup_seen_ids";

}  // namespace

SeenSet::SeenSet(base::Env& env, std::unique_ptr<DuplicateFilter> filter)
    : env_(env), filter_(std::move(filter)), persisted_at_ns_(env.monotonic_ns()) {}

void SeenSet::record_inbound(std::string_view id) {
  if (filter_->check_and_record_inbound(id)) note_change();
}

bool SeenSet::forget(std::string_view id) {
  if (!filter_->forget(id)) return false;
  note_change();
  return true;
}

void SeenSet::note_change() {
  if (changes_ < std::numeric_limits<std::uint32_t>::max()) ++changes_;
}

bool SeenSet::persist(const persistence::PersistContext& ctx) {
  if (!ctx.state_store) return false;
  std::vector<persistence::DedupSeenEntry> entries;
  for (auto& seen : filter_->export_seen_ids(persistence::kDedupSeenExportLimit))
    entries.push_back({std::move(seen.id), static_cast<std::uint64_t>(std::max<std::int64_t>(seen.seen_at_ms, 0))});
  return persistence::store_dedup_seen_set(ctx, std::move(entries));
}

bool SeenSet::persist_if_due(const persistence::PersistContext& ctx) {
  if (changes_ == 0) return false;
  const std::uint64_t now = env_.monotonic_ns();
  const std::uint64_t since = now > persisted_at_ns_ ? now - persisted_at_ns_ : 0;
  if (changes_ <= kDedupChangesBeforeWrite && since < kDedupWriteIntervalNs) return false;
  if (!persist(ctx)) return false;
  changes_ = 0;
  persisted_at_ns_ = now;
  return true;
}

void SeenSet::persist_if_changed(const persistence::PersistContext& ctx) {
  if (changes_ == 0 || !persist(ctx)) return;
  changes_ = 0;
  persisted_at_ns_ = env_.monotonic_ns();
}

void SeenSet::restore(const persistence::PersistContext& ctx, std::uint64_t& pool) {
  using persistence::kStorageLogTarget;
  if (!ctx.state_store) return;
  // This family defers: past its share an unusable record stays for later.
  auto share = persistence::DeleteBudget::from_counter(pool);
  auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, kDedupKeyType,
                                                      persistence::kCurrentKeyId, &share);
  if (!read) return;
  auto* found = std::get_if<persistence::ReadFound>(&*read);
  if (!found) return;
  auto drop = [&] {
    if (persistence::DeleteBudget::try_spend(&share))
      (void)ctx.state_store->remove(kDedupKeyType, persistence::kCurrentKeyId);
  };
  auto record = persistence::read_dedup_seen_record(base::as_chars(found->value));
  if (!record) {
    KLOG_WARN(kStorageLogTarget, "Dropping corrupted deduplicator seen set", {"error", record.error().display()});
    drop();
    return;
  }
  if (record->version != 1) {
    KLOG_WARN(kStorageLogTarget, "Dropping deduplicator seen set with an unknown record version",
              {"version", std::to_string(record->version)});
    drop();
    return;
  }
  // The filter takes back what it can still hold.
  std::vector<SeenId> entries;
  entries.reserve(record->entries.size());
  for (auto& e : record->entries) {
    const auto at =
        static_cast<std::int64_t>(std::min<std::uint64_t>(e.seen_at_ms, std::numeric_limits<std::int64_t>::max()));
    entries.push_back({std::move(e.id), at});
  }
  const std::size_t listed = entries.size();
  const std::uint64_t imported = filter_->restore(std::move(entries), ctx.env->wall_clock_ms());
  if (imported > 0)
    KLOG_DEBUG(kStorageLogTarget, "Restored deduplicator seen set from storage", {"imported", std::to_string(imported)},
               {"listed", std::to_string(listed)});
}

}  // namespace kestrane::protocol
