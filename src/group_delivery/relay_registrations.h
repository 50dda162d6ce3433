#pragma once

// What this device and the Internet relay agree on about groups: the groups
// the relay confirmed, the registrations sent and not yet answered, and the
// capability names the relay announced. Only the relay's own answers move
// a group to synced; nothing here is a fact about a group's membership.
// Memory only; not thread-safe (the owner runs under the handle's lock).

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::group_delivery {

inline constexpr std::string_view kGroupDeliveryCapability = "group_delivery_v3";

enum class GroupRelaySyncState : std::uint8_t { Synced, Pending, Unregistered };

struct PendingRelayRegistration {
  std::int64_t sent_at_ms = 0;  // wall clock of the latest hand-off
  std::uint32_t attempts = 0;   // hand-offs made, saturating
  bool operator==(const PendingRelayRegistration&) const = default;
};

class RelayRegistrations {
 public:
  static constexpr std::size_t kMaxCapabilities = 64;
  static constexpr std::size_t kMaxCapabilityBytes = 128;

  GroupRelaySyncState sync_state(const std::string& group_id) const;
  bool is_synced(const std::string& group_id) const { return relay_synced_groups_.contains(group_id); }
  bool is_pending(const std::string& group_id) const { return relay_pending_registrations_.contains(group_id); }

  // A registration went out: the pending entry's time and one more attempt.
  // Returns the attempts now counted.
  std::uint32_t record_sent(const std::string& group_id, std::int64_t now_ms);
  // The relay confirmed a pending group: it becomes synced. False (nothing
  // changed) when no registration was pending.
  bool confirm(const std::string& group_id);
  // The group leaves both collections; true when it was in either.
  bool forget(const std::string& group_id);
  void drop_pending(const std::string& group_id) { relay_pending_registrations_.erase(group_id); }
  // Pending registrations sent at or before `cutoff_ms`, with their attempts.
  std::vector<std::pair<std::string, std::uint32_t>> registrations_due(std::int64_t cutoff_ms) const;
  bool has_pending() const { return !relay_pending_registrations_.empty(); }
  // Empties both collections: the synced groups, then the pending ones not
  // already listed.
  std::vector<std::string> take_all();

  // Replaces the capabilities: entries empty or over 128 bytes are skipped,
  // and reading stops once 64 were accepted (a repeat counts among them).
  // Returns the number accepted.
  std::size_t set_capabilities(std::span<const std::string> announced);
  void clear_capabilities() { relay_capabilities_.clear(); }
  bool has_capability(std::string_view name) const { return relay_capabilities_.contains(std::string(name)); }
  const std::set<std::string>& relay_capabilities() const { return relay_capabilities_; }
  const std::set<std::string>& relay_synced_groups() const { return relay_synced_groups_; }
  const std::map<std::string, PendingRelayRegistration>& relay_pending_registrations() const {
    return relay_pending_registrations_;
  }

 private:
  std::set<std::string> relay_synced_groups_;
  std::map<std::string, PendingRelayRegistration> relay_pending_registrations_;
  std::set<std::string> relay_capabilities_;
};

}  // namespace kestrane::group_delivery
