/*
 * Works out which remaining member must remove a leaver, and keeps the elections waiting for that.
 * The candidate list and the time since the start give the member on duty, with no message
 * exchanged here; the stored start instant is what such an elapsed time is measured from.
 */
#include "groups/leave_elections.h"

#include <algorithm>

#include "groups/group_admin.h"

namespace kestrane::groups {

namespace {
constexpr MonoNs kLeaveDutyStepNs = 30 * kNsPerSecond;
}  // namespace

Roster leave_remover_candidates(const Roster& roster, const std::string& leaving_member,
                                const std::optional<mls::GroupMetadata>& metadata) {
  if (!metadata) return {};
  // The admin check is given the roster without the leaver, so it judges the group as it will be
  // after the removal.
  Roster remaining;
  for (const auto& member : roster)
    if (member != leaving_member) remaining.push_back(member);
  Roster candidates;
  for (const auto& member : remaining)
    if (is_verified_group_admin(metadata, remaining, member) && !roster_contains(candidates, member))
      candidates.push_back(member);
  // Sorting makes the order independent of the roster's, so nodes with equal rosters and metadata
  // elect the same member.
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

std::optional<std::string> elected_remover(const Roster& candidates, MonoNs elapsed) {
  if (candidates.empty()) return std::nullopt;
  // With three candidates, 29 s gives place 0, 30 s place 1, and 95 s place 3, held at 2. The
  // empty check above keeps size - 1 from wrapping.
  auto position = std::min<std::size_t>(candidates.size() - 1, static_cast<std::size_t>(elapsed / kLeaveDutyStepNs));
  return candidates[position];
}

void LeaveElections::record(const std::string& group_id, const std::string& leaving_member, MonoNs now) {
  if (elections_.size() >= kMaxElections) {
    auto oldest = elections_.begin();
    for (auto it = elections_.begin(); it != elections_.end(); ++it)
      if (it->second.started_at < oldest->second.started_at) oldest = it;
    elections_.erase(oldest);
  }
  elections_.insert_or_assign(Key{group_id, leaving_member}, LeaveElection{group_id, leaving_member, now, std::nullopt});
}

void LeaveElections::erase(const std::string& group_id, const std::string& leaving_member) {
  elections_.erase(Key{group_id, leaving_member});
}

// The pointer leads into the map and holds until its entry is erased, which record may do to make
// room.
LeaveElection* LeaveElections::find(const std::string& group_id, const std::string& leaving_member) {
  auto it = elections_.find(Key{group_id, leaving_member});
  return it == elections_.end() ? nullptr : &it->second;
}

std::vector<std::pair<LeaveElections::Key, LeaveElection>> LeaveElections::collect_stale_leave_elections(
    MonoNs now, MonoNs age) const {
  std::vector<std::pair<Key, LeaveElection>> out;
  for (const auto& [key, election] : elections_)
    if (elapsed_ns(now, election.started_at) > age) out.emplace_back(key, election);
  return out;
}

}  // namespace kestrane::groups
