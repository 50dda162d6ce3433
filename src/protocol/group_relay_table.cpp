/*
 * Scans the waiting registrations and broadcasts for those sent at or before a cutoff, and returns
 * copies in key order, so a caller may change the tables while it walks the result.
 */
#include "protocol/group_relay_table.h"

namespace kestrane::protocol {

std::vector<std::pair<std::string, std::uint32_t>> GroupRelayTable::registrations_due(std::int64_t cutoff_ms) const {
  std::vector<std::pair<std::string, std::uint32_t>> due;
  for (const auto& [group_id, reg] : relay_pending_registrations)
    if (reg.sent_at_ms <= cutoff_ms) due.emplace_back(group_id, reg.attempts);
  return due;
}

std::vector<std::string> GroupRelayTable::broadcasts_due(std::int64_t cutoff_ms) const {
  std::vector<std::string> due;
  for (const auto& [key, tracker] : relay_broadcasts)
    if (tracker.sent_at_ms <= cutoff_ms) due.push_back(key);
  return due;
}

}  // namespace kestrane::protocol
