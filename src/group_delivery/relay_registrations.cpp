/*
 * Follows each group from a sent registration to the relay's answer. record_sent opens or renews a
 * pending entry, confirm turns it into a synced one, and forget or take_all drops it. Sending
 * again does not remove a synced group, so a group can be in both collections at once.
 */
#include "group_delivery/relay_registrations.h"

#include <limits>

namespace kestrane::group_delivery {

GroupRelaySyncState RelayRegistrations::sync_state(const std::string& group_id) const {
  // Tested before pending, so a synced group that is being registered again still reads as Synced.
  if (relay_synced_groups_.contains(group_id)) return GroupRelaySyncState::Synced;
  if (relay_pending_registrations_.contains(group_id)) return GroupRelaySyncState::Pending;
  return GroupRelaySyncState::Unregistered;
}

std::uint32_t RelayRegistrations::record_sent(const std::string& group_id, std::int64_t now_ms) {
  // A missing entry is created with zero attempts, so the first send returns 1.
  PendingRelayRegistration& entry = relay_pending_registrations_[group_id];
  entry.sent_at_ms = now_ms;
  if (entry.attempts < std::numeric_limits<std::uint32_t>::max()) ++entry.attempts;
  return entry.attempts;
}

bool RelayRegistrations::confirm(const std::string& group_id) {
  if (relay_pending_registrations_.erase(group_id) == 0) return false;
  relay_synced_groups_.insert(group_id);
  return true;
}

bool RelayRegistrations::forget(const std::string& group_id) {
  // Both erases run before the results are joined; a single || expression would skip the second
  // after a hit.
  const bool synced = relay_synced_groups_.erase(group_id) > 0;
  const bool pending = relay_pending_registrations_.erase(group_id) > 0;
  return synced || pending;
}

std::vector<std::pair<std::string, std::uint32_t>> RelayRegistrations::registrations_due(
    std::int64_t cutoff_ms) const {
  std::vector<std::pair<std::string, std::uint32_t>> due;
  for (const auto& [group_id, entry] : relay_pending_registrations_)
    if (entry.sent_at_ms <= cutoff_ms) due.emplace_back(group_id, entry.attempts);
  return due;
}

std::vector<std::string> RelayRegistrations::take_all() {
  std::vector<std::string> out(relay_synced_groups_.begin(), relay_synced_groups_.end());
  // Must run before the clears, and skips groups already copied from the synced set.
  for (const auto& [group_id, entry] : relay_pending_registrations_)
    if (!relay_synced_groups_.contains(group_id)) out.push_back(group_id);
  relay_synced_groups_.clear();
  relay_pending_registrations_.clear();
  return out;
}

std::size_t RelayRegistrations::set_capabilities(std::span<const std::string> announced) {
  std::set<std::string> next;
  std::size_t accepted = 0;
  for (const std::string& name : announced) {
    if (accepted >= kMaxCapabilities) break;
    if (name.empty() || name.size() > kMaxCapabilityBytes) continue;
    next.insert(name);
    // Counts repeats: a, a, b returns 3 while the set holds two names.
    ++accepted;
  }
  relay_capabilities_ = std::move(next);
  return accepted;
}

}  // namespace kestrane::group_delivery
