#pragma once

// The durable mirror of the outbox: one sealed record per sent message that
// waits for its acknowledgement, and the restore that reads them back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "base/rfc3339.h"
#include "core/message.h"
#include "core/pending_message.h"
#include "core/transport_type.h"
#include "persistence/persist_context.h"
#include "persistence/read_gate.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::persistence {

inline constexpr std::string_view kOutboxKeyType = "outbox";
inline constexpr std::string_view kConfirmProbeMarker = "__MLS_CONFIRM_PROBE__";
inline constexpr std::size_t kOutboxRestoreListCap = 2000;
inline constexpr std::size_t kOutboxRestoreCapacity = 500;

struct OutboxRecord {
  core::Message message;
  std::uint32_t attempt_count = 0;
  base::UtcDateTime first_sent_at;
  base::UtcDateTime last_sent_at;
  std::optional<core::TransportType> last_transport;
  bool relay_pushed = false;
  // Kept with the sealed record so a resend after a restart can seal the
  // message again; absent in records written before it was kept.
  std::optional<core::PendingMessage> origin{};

  std::string to_json() const;
  static base::json::Result<OutboxRecord> from_json(std::string_view text);
};

// Media chunks and confirmation probes are never mirrored.
bool outbox_record_wanted(const core::Message& message);
// Logs and goes on when the record cannot be written.
void persist_outbox_entry(const PersistContext& ctx, const OutboxRecord& record);
void delete_outbox_key(protocol::ProtocolStateStorageProvider* store, std::string_view key_id);

struct OutboxRestore {
  // Listing order, capacity applied; `refreshed` marks the entries whose
  // lifetime was restarted (written back by the caller).
  std::vector<OutboxRecord> restored;
  std::vector<bool> refreshed;
  std::vector<protocol::ProtocolEvent> events;
};

// Reads, filters and prunes the stored outbox within `pool` (a launch pool's
// remaining deletions). Only a listing failure is an error.
std::expected<OutboxRestore, protocol::ProtocolError> restore_outbox_records(const PersistContext& ctx,
                                                                            std::uint64_t& pool,
                                                                            std::int64_t lifetime_ms);

}  // namespace kestrane::persistence
