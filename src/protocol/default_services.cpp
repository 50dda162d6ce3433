#include "protocol/default_services.h"

#include <algorithm>
#include <limits>

#include "persistence/single_value_records.h"
#include "protocol/control_signing.h"
#include "protocol/protocol_core.h"
#include "reliability/deduplicator.h"

namespace kestrane::protocol {

std::expected<void, ProtocolError> IdentitySessionServices::sign_control_message(core::Message& message) {
  const std::string recipient = message.recipient.as_str();
  return sign_with_core_identity(core_, message,
                                 recipient == core_.local_user_id() || core_.peers().announces_ctrl_v2(recipient));
}

std::uint32_t NeighborRelayServices::hand_to_neighbors(const core::Message& message) {
  const std::uint64_t n = core_.hand_to_neighbors(message);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Only the handle's deduplicator exports its ids; in Bloom mode, or with a
// stand-in, the record is written empty.
bool StorePersistenceServices::persist_dedup_seen_set() {
  const persistence::PersistContext ctx = context_();
  if (!ctx.state_store) return false;
  std::vector<persistence::DedupSeenEntry> entries;
  if (const auto* dedup = dynamic_cast<const reliability::Deduplicator*>(&dedup_)) {
    for (auto& seen : dedup->export_seen_ids(persistence::kDedupSeenExportLimit))
      entries.push_back({std::move(seen.id), static_cast<std::uint64_t>(std::max<std::int64_t>(seen.seen_at_ms, 0))});
  }
  return persistence::store_dedup_seen_set(ctx, std::move(entries));
}

}  // namespace kestrane::protocol
