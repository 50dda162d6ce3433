/*
 * Decides admin rights by combining role entries with the verified roster, so both must agree. The
 * creator fallback depends on the admin list being empty.
 */
#include "groups/group_admin.h"

namespace kestrane::groups {

Roster verified_admins(const mls::GroupMetadata& metadata, const Roster& roster) {
  Roster admins;
  for (const auto& member : roster)
    if (metadata.role_of(member) == mls::GroupRole::Admin && !roster_contains(admins, member)) admins.push_back(member);
  return admins;
}

bool is_verified_group_admin(const std::optional<mls::GroupMetadata>& metadata, const Roster& roster,
                             std::string_view user_id) {
  if (!metadata || !roster_contains(roster, user_id)) return false;
  // With one verified admin, a creator without the role is refused; once that admin leaves the
  // roster, the creator is accepted.
  if (!verified_admins(*metadata, roster).empty()) return metadata->role_of(user_id) == mls::GroupRole::Admin;
  return metadata->created_by && *metadata->created_by == user_id;
}

}  // namespace kestrane::groups
