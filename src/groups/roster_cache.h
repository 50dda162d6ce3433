#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrane::groups {

// A group's verified roster: the user ids of its MLS leaves that prove the
// identity they claim, in the MLS layer's leaf order.
using Roster = std::vector<std::string>;

// The verified roster of each group, keyed by the group id text as given.
// Written only from MLS state (creation, joining, the verified roster
// computation after a membership change); readers compute the roster from
// MLS on a miss. Not persisted.
class RosterCache {
 public:
  std::optional<Roster> get(std::string_view group_id) const;
  void put(const std::string& group_id, Roster roster) { rosters_.insert_or_assign(group_id, std::move(roster)); }
  void erase(std::string_view group_id) { rosters_.erase(std::string(group_id)); }
  bool contains(std::string_view group_id) const { return rosters_.contains(std::string(group_id)); }
  // The cached groups, sorted.
  std::vector<std::string> group_ids() const;

 private:
  std::unordered_map<std::string, Roster> rosters_;
};

bool roster_contains(const Roster& roster, std::string_view user_id);

}  // namespace kestrane::groups
