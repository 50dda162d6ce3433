/*
 * Looks up cached rosters by group id and hands out copies, so a caller's changes do not reach the
 * cache.
 */
#include "groups/roster_cache.h"

#include <algorithm>

namespace kestrane::groups {

std::optional<Roster> RosterCache::get(std::string_view group_id) const {
  auto it = rosters_.find(std::string(group_id));
  if (it == rosters_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RosterCache::group_ids() const {
  std::vector<std::string> out;
  out.reserve(rosters_.size());
  for (const auto& [group_id, roster] : rosters_) out.push_back(group_id);
  // The map is unordered, so the ids need sorting to come out in a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

bool roster_contains(const Roster& roster, std::string_view user_id) {
  return std::find(roster.begin(), roster.end(), user_id) != roster.end();
}

}  // namespace kestrane::groups
