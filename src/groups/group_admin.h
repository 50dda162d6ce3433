#pragma once

#include <optional>
#include <string_view>

#include "groups/roster_cache.h"
#include "mls/layer_records.h"

namespace kestrane::groups {

// Who may administer a group. Membership comes from MLS (the verified
// roster), never from a role entry alone: a removed admin whose role entry
// lingers has no powers. When some verified member holds the admin role,
// exactly the verified members with that role are admins; when none does,
// the creator is, while still a verified member. No metadata: nobody.
bool is_verified_group_admin(const std::optional<mls::GroupMetadata>& metadata, const Roster& roster,
                             std::string_view user_id);

// The verified members that hold the admin role.
Roster verified_admins(const mls::GroupMetadata& metadata, const Roster& roster);

}  // namespace kestrane::groups
