#include "protocol/default_services.h"

#include <algorithm>

#include "base/log.h"
#include "persistence/single_value_records.h"

namespace kestrane::protocol {

// Only the handle's deduplicator exports its ids; in Bloom mode, or with a
// stand-in, the record is written empty.
bool StorePersistenceServices::persist_dedup_seen_set() {
  const persistence::PersistContext ctx = context_();
  if (!ctx.state_store) return false;
  std::vector<persistence::DedupSeenEntry> entries;
  for (auto& seen : dedup_.export_seen_ids(persistence::kDedupSeenExportLimit))
    entries.push_back({std::move(seen.id), static_cast<std::uint64_t>(std::max<std::int64_t>(seen.seen_at_ms, 0))});
  return persistence::store_dedup_seen_set(ctx, std::move(entries));
}

}  // namespace kestrane::protocol
