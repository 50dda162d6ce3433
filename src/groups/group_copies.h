#pragma once

// One sealed group message handed to members one copy each, the local user
// skipped. Failures of single members are logged and listed, never returned.

#include "groups/group_relay_ports.h"
#include "groups/groups_views.h"

namespace kestrane::groups {

GroupFanOut hand_group_copies(const GroupsViews& views, const GroupCopies& copies);

}  // namespace kestrane::groups
