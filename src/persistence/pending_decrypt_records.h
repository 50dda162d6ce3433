#pragma once

// The stored form of a message waiting for its session: one record per
// queued message, written once at admission and deleted when it leaves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "core/message.h"
#include "core/transport_type.h"
#include "persistence/persist_context.h"

namespace kestrane::persistence {

struct PendingDecryptRecord {
  std::string peer_id;
  core::Message message;
  std::int64_t first_received_at_ms = 0;
  std::optional<core::TransportType> received_via;
  // Read back as stored; the restore drops versions it does not know.
  std::uint8_t version = 1;

  std::string to_json() const;
  static base::json::Result<PendingDecryptRecord> from_json(std::string_view text);
};

// Logs and goes on when the record cannot be written; nothing without a store.
void persist_pending_decrypt_record(const PersistContext& ctx, const PendingDecryptRecord& record);

}  // namespace kestrane::persistence
