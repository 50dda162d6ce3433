#pragma once

// What the core keeps of groups and their Internet relay: the members, the
// groups synced with the relay, registrations and broadcasts waiting for
// the relay's answer, and the relay's capabilities.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/forward_info.h"

namespace kestrane::protocol {

// A group message as the Internet relay carries it.
struct GroupEnvelope {
  std::string group_id;
  std::vector<std::uint8_t> ciphertext;
  std::uint64_t epoch = 0;
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
  std::string message_id;
};

// A relay broadcast waiting for its delivery report.
struct RelayBroadcastTracker {
  GroupEnvelope envelope;
  std::int64_t sent_at_ms = 0;  // wall clock
  std::uint32_t attempts = 1;
};

struct PendingRelayRegistration {
  std::int64_t sent_at_ms = 0;  // wall clock
  std::uint32_t attempts = 0;
};

struct GroupRelayTable {
  std::map<std::string, std::vector<std::string>> group_members;
  std::set<std::string> relay_synced_groups;
  std::map<std::string, PendingRelayRegistration> relay_pending_registrations;
  std::set<std::string> relay_capabilities;
  std::map<std::string, RelayBroadcastTracker> relay_broadcasts;

  // Registrations sent at or before `cutoff_ms`, with their attempts.
  std::vector<std::pair<std::string, std::uint32_t>> registrations_due(std::int64_t cutoff_ms) const;
  // Broadcast keys sent at or before `cutoff_ms`.
  std::vector<std::string> broadcasts_due(std::int64_t cutoff_ms) const;
  bool is_synced(const std::string& group_id) const { return relay_synced_groups.contains(group_id); }
};

}  // namespace kestrane::protocol
