#pragma once

// Peers known to speak encrypted sessions, kept in the secure store under
// `encryption_capable_peers` / peer id: dropping one would reopen the
// plaintext path to that peer.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "persistence/persist_context.h"
#include "protocol_api/ports/mls_storage.h"

namespace kestrane::persistence {

inline constexpr std::string_view kEncryptionCapableLabel = "encryption_capable_peers";

struct EncryptionCapableEntry {
  std::uint64_t last_seen_ms = 0;
  bool ctrl_freshness_proved = false;
  std::uint64_t last_reset_ms = 0;

  std::string to_json() const;
  static base::json::Result<EncryptionCapableEntry> from_json(std::string_view text);
};

protocol::MlsStorageResult<void> persist_encryption_capable_entry(const PersistContext& ctx, std::string_view peer,
                                                                  const EncryptionCapableEntry& entry);

}  // namespace kestrane::persistence
