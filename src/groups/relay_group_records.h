#pragma once

// The records of the relay's own group event frames (the user's group list,
// a group's member entries, a group error). All texts are passed on as the
// relay wrote them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "base/json_reader.h"
#include "protocol_api/event/event_records.h"

namespace kestrane::groups {

inline constexpr std::string_view kUserGroupsMarker = "__USER_GROUPS__";
inline constexpr std::string_view kGroupInfoMarker = "__GROUP_INFO__";
inline constexpr std::string_view kGroupErrorMarker = "__GROUP_ERROR__";

// The group list at the reader's position; one bad entry refuses the whole list.
base::json::Result<std::vector<protocol::UserGroupSummaryPayload>> read_user_group_summaries(base::json::Reader& r);

struct UserGroupsPayload {
  std::vector<protocol::UserGroupSummaryPayload> groups;

  static base::json::Result<UserGroupsPayload> from_json(std::string_view text);
  bool operator==(const UserGroupsPayload&) const = default;
};

// The `members` array at the reader's position; a role is kept as the relay
// states it, not as a GroupRole.
base::json::Result<std::vector<protocol::GroupInfoMemberPayload>> read_group_info_members(base::json::Reader& r);

struct GroupErrorPayload {
  std::string reason;
  std::optional<std::string> group_id;

  static base::json::Result<GroupErrorPayload> from_json(std::string_view text);
  bool operator==(const GroupErrorPayload&) const = default;
};

// Drops every entry equal to `user_id` byte for byte; the rest keep their order.
void remove_member_from_roster(std::vector<std::string>& roster, std::string_view user_id);

}  // namespace kestrane::groups
