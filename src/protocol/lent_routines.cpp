/*
 * Provides small helpers that shape event and claim values, plus one process-wide, mutex-guarded
 * list of batch owners and the routine that takes an owner off it.
 */
#include "protocol/lent_routines.h"

#include <algorithm>

#include "base/base64.h"

namespace kestrane::protocol {

std::string_view priority_display_name(core::MessagePriority p) {
  switch (p) {
    case core::MessagePriority::Low: return "Low";
    case core::MessagePriority::Medium: return "Medium";
    case core::MessagePriority::High: return "High";
    case core::MessagePriority::Critical: return "Critical";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "Medium";
}

ProtocolEvent ack_evicted_event(const core::MessageId& id, std::string_view priority_name, std::string reason) {
  return event::AckEvicted{core::display_message_id(id), std::string(priority_name), std::move(reason)};
}

std::vector<std::string> unknown_rich_members(std::span<const std::string> members, std::string_view local_user_id,
                                              const std::unordered_set<std::string>& confirmed,
                                              const std::unordered_set<std::string>& attested) {
  std::vector<std::string> out;
  for (const std::string& m : members) {
    // With members a, b, c, d, local user a, b confirmed and c attested, only d is returned; a
    // member listed twice is returned twice.
    if (m == local_user_id || confirmed.contains(m) || attested.contains(m)) continue;
    out.push_back(m);
  }
  return out;
}

UsernameClaim username_claim_from_entry(const UsernameClaimEntry& entry) {
  return UsernameClaim{core::encode_address(entry.address), base::base64_encode(entry.public_key),
                       entry.issued_at_ms};
}

base::Mutex<std::vector<BatchOwnerId>>& claimed_batch_owners() {
  // A function-local static: built once on first use, even when threads race to it.
  static base::Mutex<std::vector<BatchOwnerId>> owners;
  return owners;
}

void release_batch_owner_claim(std::atomic<std::uint8_t>& claim_flag, const BatchOwnerId& owner) {
  // The exchange lets one caller through: the first reads a non-zero flag and goes on, a second
  // reads 0 and leaves the list alone.
  if (claim_flag.exchange(0) == 0) return;
  auto owners = base::lock_or_recover(claimed_batch_owners());
  std::erase(*owners, owner);
}

}  // namespace kestrane::protocol
