#pragma once

// The older form of the session-waiting queue: one record per recipient
// holding that recipient's whole queue. It is never written any more; the
// pending-message restore reads it, writes its messages one record each
// and deletes it.

#include <string_view>
#include <variant>
#include <vector>

#include "base/json_error.h"
#include "core/pending_message.h"
#include "persistence/persist_context.h"
#include "persistence/read_gate.h"

namespace kestrane::persistence {

inline constexpr std::string_view kLegacyPendingKeyType = "pending_messages";

struct LegacyQueueAbsent {};
// Unusable and gone: dropped by the read gate, or undecodable and deleted here.
struct LegacyQueueDropped {};
// Not readable at this launch; left in place.
struct LegacyQueueUnreadable {};
struct LegacyQueueFound {
  std::vector<core::PendingMessage> messages;
};
using LegacyPendingQueueOutcome =
    std::variant<LegacyQueueAbsent, LegacyQueueDropped, LegacyQueueUnreadable, LegacyQueueFound>;

// A JSON array of queued messages, in queue order.
base::json::Result<std::vector<core::PendingMessage>> read_legacy_pending_queue(std::string_view text);

LegacyPendingQueueOutcome load_legacy_pending_queue(const PersistContext& ctx, std::string_view recipient,
                                                    DeleteBudget& share);
// Deletes the recipient's legacy record; true when deleted or without a store.
bool clear_legacy_pending_queue(protocol::ProtocolStateStorageProvider* store, std::string_view recipient);

}  // namespace kestrane::persistence
