#pragma once

// Group messages handed to the Internet relay as one broadcast and not yet
// answered by a delivery report. An entry holds everything needed to send
// the same frame again, to the relay or as per-member copies, without
// encrypting anew. Bounded at 64 entries: making room takes out the entry
// sent earliest (of equal times the first in table order), for the caller
// to downgrade. Wall-clock times (the relay's reports are about real time).
// Memory only; not thread-safe (the owner runs under the handle's lock).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/forward_info.h"
#include "core/message_priority.h"

namespace kestrane::group_delivery {

struct RelayBroadcastTracker {
  std::string group_id;
  std::string ciphertext;  // the base64 MLS message, as broadcast
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
  std::uint64_t epoch = 0;
  std::int64_t sent_at_ms = 0;  // the latest hand-off to the relay
  std::uint32_t attempts = 1;
  core::MessagePriority priority = core::MessagePriority::Medium;
  std::optional<std::string> sealed;  // the reply and forwarding record, sealed
  bool operator==(const RelayBroadcastTracker&) const = default;
};

class RelayBroadcastTable {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Removes and returns the entries that must leave so one more fits.
  std::vector<std::pair<std::string, RelayBroadcastTracker>> make_room();
  void insert(const std::string& message_id, RelayBroadcastTracker entry);
  const RelayBroadcastTracker* find(const std::string& message_id) const;
  std::optional<RelayBroadcastTracker> take(const std::string& message_id);
  // Ids of the entries sent at or before `cutoff_ms`.
  std::vector<std::string> due(std::int64_t cutoff_ms) const;
  // Every entry, in table order; the table is left empty.
  std::vector<std::pair<std::string, RelayBroadcastTracker>> drain();
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<std::string, RelayBroadcastTracker> entries_;
};

}  // namespace kestrane::group_delivery
