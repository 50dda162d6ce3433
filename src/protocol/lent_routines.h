#pragma once

// Small routines of the protocol core that neighbouring subsystems call; each
// fixes a detail their records or events depend on.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"
#include "core/address.h"
#include "core/message_id.h"
#include "core/message_priority.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::protocol {

// The priority's capitalised name: "Low", "Medium", "High", "Critical".
std::string_view priority_display_name(core::MessagePriority p);

// The event raised for an acknowledgement entry evicted to make room.
ProtocolEvent ack_evicted_event(const core::MessageId& id, std::string_view priority_name, std::string reason);

// The members of a group whose rich-message capability is not confirmed: all
// but the local user and the peers of either capability set, in list order.
std::vector<std::string> unknown_rich_members(std::span<const std::string> members, std::string_view local_user_id,
                                              const std::unordered_set<std::string>& confirmed,
                                              const std::unordered_set<std::string>& attested);

// One entry of a finished username resolution's claim table.
struct UsernameClaimEntry {
  core::Address address{};
  base::Bytes public_key;
  std::int64_t issued_at_ms = 0;
};

// The claim as the resolution event carries it: the address text, the key in
// padded standard base64, the issue time unchanged.
UsernameClaim username_claim_from_entry(const UsernameClaimEntry& entry);

using BatchOwnerId = std::array<std::uint8_t, 16>;

// The owners that have claimed the telemetry batch queue, for the whole process.
base::Mutex<std::vector<BatchOwnerId>>& claimed_batch_owners();

// What a telemetry batch store does when it is dropped: gives up its
// in-memory claim once (the claim flag is cleared), removing every entry of
// its owner id from the claimed-owner list. The stored owner record stays.
void release_batch_owner_claim(std::atomic<std::uint8_t>& claim_flag, const BatchOwnerId& owner);

}  // namespace kestrane::protocol
