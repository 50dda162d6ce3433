#include "protocol/default_services.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "mls/mls_manager.h"
#include "persistence/single_value_records.h"
#include "protocol/control_admission.h"
#include "protocol/control_signing.h"

namespace kestrane::protocol {

std::expected<void, ProtocolError> IdentitySessionServices::sign_control_message(core::Message& message) {
  const std::string recipient = message.recipient.as_str();
  const bool use_v2 = recipient == local_user_id_ || peers_.announces_ctrl_v2(recipient);
  if (!mls_) return std::unexpected(ProtocolError::mls_not_initialized());
  auto g = read_mls(mls_.get());
  if (!g) {
    KLOG_ERROR(kSecurityTarget, "MLS lock poisoned — cannot sign control message", {"error", g.error().display()});
    return std::unexpected(
        ProtocolError::internal("MLS lock poisoned — cannot sign control message: " + g.error().display()));
  }
  const mls::MlsManager* manager = mls_manager_of(**g);
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  return sign_control_message_with_identity(message, *manager, use_v2);
}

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
