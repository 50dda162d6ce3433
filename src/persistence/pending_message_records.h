#pragma once

// Messages queued until their recipient's session is confirmed, one sealed
// record each, and the restore that reads them back within the queue's
// bounds and the launch's delete budget.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "core/pending_message.h"
#include "persistence/persist_context.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::persistence {

inline constexpr std::size_t kPendingRestoreListCap = 16'384;
inline constexpr std::size_t kPendingRestorePerRecipient = 64;
inline constexpr std::uint64_t kPendingRestorePerRecipientBytes = 2'097'152;
inline constexpr std::size_t kPendingRestoreTotal = 4'096;
inline constexpr std::uint64_t kPendingRestoreTotalBytes = 16'777'216;

struct PendingMessageRecord {
  std::string recipient;
  core::PendingMessage message;

  std::string to_json() const;
  // The object form (members in any order) or [recipient, message].
  static base::json::Result<PendingMessageRecord> from_json(std::string_view text);
};

// Writes the message's record under its id; false when nothing was written
// (no store, or a refusal, which is logged).
bool persist_pending_message(const PersistContext& ctx, std::string_view recipient,
                             const core::PendingMessage& message);

struct PendingRestore {
  // By recipient in byte order; each list oldest first with its sizes set.
  std::map<std::string, std::vector<core::PendingMessage>> lists;
  // What the host hears of the messages that could not come back, in order.
  std::vector<protocol::ProtocolEvent> events;
};

// Reads the stored queue within `pool` (a launch pool's remaining
// deletions); messages queued longer than `lifetime_ms` ago expire at once.
// Only a listing failure is an error.
std::expected<PendingRestore, protocol::ProtocolError> restore_pending_message_records(const PersistContext& ctx,
                                                                                      std::uint64_t& pool,
                                                                                      std::uint64_t lifetime_ms);

}  // namespace kestrane::persistence
