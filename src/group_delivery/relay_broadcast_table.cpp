/*
 * Keeps unanswered broadcasts in a map by message id. Entries leave by being moved out to the
 * caller, who then alone holds them.
 */
#include "group_delivery/relay_broadcast_table.h"

namespace kestrane::group_delivery {

std::vector<std::pair<std::string, RelayBroadcastTracker>> RelayBroadcastTable::make_room() {
  std::vector<std::pair<std::string, RelayBroadcastTracker>> out;
  // The map is ordered by id, not time, hence the scan. At 64 entries one round leaves 63, room
  // for one more.
  while (entries_.size() >= kCapacity) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.sent_at_ms < oldest->second.sent_at_ms) oldest = it;
    out.emplace_back(oldest->first, std::move(oldest->second));
    entries_.erase(oldest);
  }
  return out;
}

// Replaces an entry with the same id and does not check the capacity; make_room comes first for a
// new id.
void RelayBroadcastTable::insert(const std::string& message_id, RelayBroadcastTracker entry) {
  entries_.insert_or_assign(message_id, std::move(entry));
}

// The pointer is valid only while the entry stays in the table.
const RelayBroadcastTracker* RelayBroadcastTable::find(const std::string& message_id) const {
  auto it = entries_.find(message_id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<RelayBroadcastTracker> RelayBroadcastTable::take(const std::string& message_id) {
  auto it = entries_.find(message_id);
  if (it == entries_.end()) return std::nullopt;
  RelayBroadcastTracker entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

// The cutoff counts as due: at 100000 with a 60000 window, an entry sent at 40000 is listed.
std::vector<std::string> RelayBroadcastTable::due(std::int64_t cutoff_ms) const {
  std::vector<std::string> out;
  for (const auto& [id, entry] : entries_)
    if (entry.sent_at_ms <= cutoff_ms) out.push_back(id);
  return out;
}

std::vector<std::pair<std::string, RelayBroadcastTracker>> RelayBroadcastTable::drain() {
  std::vector<std::pair<std::string, RelayBroadcastTracker>> out;
  out.reserve(entries_.size());
  for (auto& [id, entry] : entries_) out.emplace_back(id, std::move(entry));
  entries_.clear();
  return out;
}

}  // namespace kestrane::group_delivery
