#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "groups/group_time.h"
#include "groups/roster_cache.h"
#include "mls/layer_records.h"

namespace kestrane::groups {

// A member announced it leaves; someone must remove its leaf.
struct LeaveElection {
  std::string group_id;
  std::string leaving_member;
  MonoNs started_at = 0;
  std::optional<MonoNs> last_attempt_at;
};

// Who may remove the leaver, in election order: the remaining verified
// members that are admins (sorted by the bytes of their ids), or, when no
// remaining member holds the admin role, the creator while it remains. Only
// an admin's remove is accepted, so electing anyone else would leave the
// leaver's leaf receiving the group's keys.
Roster leave_remover_candidates(const Roster& roster, const std::string& leaving_member,
                                const std::optional<mls::GroupMetadata>& metadata);

// The candidate on duty `elapsed` after the election started: the duty
// moves one place down the list every 30 s and stops at the last one.
std::optional<std::string> elected_remover(const Roster& candidates, MonoNs elapsed);

// Elections this node recorded but is not (yet) on duty for, keyed by
// (group id, leaving member); at most 64: inserting while 64 or more are held
// first drops one started earliest. Inserting a present key replaces it.
class LeaveElections {
 public:
  static constexpr std::size_t kMaxElections = 64;
  using Key = std::pair<std::string, std::string>;

  void record(const std::string& group_id, const std::string& leaving_member, MonoNs now);
  void erase(const std::string& group_id, const std::string& leaving_member);
  LeaveElection* find(const std::string& group_id, const std::string& leaving_member);
  // Copies of the elections started strictly more than `age` ago.
  std::vector<std::pair<Key, LeaveElection>> collect_stale_leave_elections(MonoNs now, MonoNs age) const;
  std::size_t size() const { return elections_.size(); }

 private:
  std::map<Key, LeaveElection> elections_;
};

}  // namespace kestrane::groups
