#pragma once

// Records kept one per peer: the Welcome lifecycle, the key package last
// received from a peer, and the both-create owner gate.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "base/rfc3339.h"
#include "core/message.h"
#include "core/transport_error_code.h"
#include "persistence/persist_context.h"
#include "persistence/read_gate.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::persistence {

inline constexpr std::string_view kWelcomeLifecyclesKeyType = "welcome_lifecycles";
inline constexpr std::string_view kPeerKeyPackagesKeyType = "peer_key_packages";
inline constexpr std::string_view kBothCreateKeyType = "both_create_awaiting_decrypt";
inline constexpr std::size_t kBothCreateGateCap = 16'384;

enum class WelcomeLifecycleState : std::uint8_t { Created, SendAttempted, Sent, Failed, Expired };

struct WelcomeLifecycleRecord {
  std::string peer_id;
  std::string group_id;
  WelcomeLifecycleState state = WelcomeLifecycleState::Created;
  std::uint32_t attempt = 0;
  std::uint32_t unreachable_parks = 0;
  core::Message welcome_message;
  std::optional<base::UtcDateTime> next_retry_at;
  std::optional<core::TransportErrorCode> last_reason_code;
  std::optional<std::string> last_transport_error;
  base::UtcDateTime created_at;
  base::UtcDateTime expires_at;

  // Members in the stored order; absent optionals written as null.
  std::string to_json() const;
  // The object form (any order, unknown members skipped) or the array of
  // all eleven values.
  static base::json::Result<WelcomeLifecycleRecord> from_json(std::string_view text);
};

struct ReceivedKeyPackage {
  base::Bytes key_package_data;
  std::uint64_t local_expires_at_ms = 0;

  static base::json::Result<ReceivedKeyPackage> from_json(std::string_view text);
};

using KeyPackageCache = std::map<std::string, ReceivedKeyPackage, std::less<>>;
using BothCreateGate = std::set<std::string, std::less<>>;

std::expected<void, protocol::ProtocolError> persist_welcome_lifecycle(const PersistContext& ctx,
                                                                       const WelcomeLifecycleRecord& record);
// Nothing when absent, unreadable, expired (deleted within `budget`) or on error.
std::optional<ReceivedKeyPackage> load_peer_key_packages(const PersistContext& ctx, std::string_view peer,
                                                         DeleteBudget* budget);
void delete_peer_key_package_record(protocol::ProtocolStateStorageProvider* store, std::string_view peer);
void ensure_peer_key_package_cached(const PersistContext& ctx, KeyPackageCache& live, std::string_view peer);
void restore_both_create_gate(const PersistContext& ctx, BothCreateGate& gate);

}  // namespace kestrane::persistence
