#pragma once

// The records carried by the group control frames, each behind its marker
// (marker + compact JSON, no separator). Writers emit the members in
// declaration order and leave out optional members that are absent (empty
// maps included); readers take an object with members in any order, skip
// unknown names, refuse repeats, and refuse anything but white space after
// the object.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mls/layer_records.h"

namespace kestrane::groups {

inline constexpr std::string_view kGroupRenameMarker = "__GRP_RENAME__";
inline constexpr std::string_view kGroupCommitMarker = "__GRP_MLS_COMMIT__";
inline constexpr std::string_view kGroupWelcomeMarker = "__GRP_MLS_WELCOME__";
inline constexpr std::string_view kGroupLeaveMarker = "__GRP_MLS_LEAVE__";
inline constexpr std::string_view kGroupRoleChangeMarker = "__GRP_ROLE_CHG__";
inline constexpr std::string_view kGroupMemberRemovedMarker = "__GROUP_MEMBER_REMOVED__";

// The rename, role change and leave: a sender's controls of the group.
inline bool is_group_control_marker(std::string_view marker) {
  return marker == kGroupRenameMarker || marker == kGroupRoleChangeMarker || marker == kGroupLeaveMarker;
}

using mls::GroupRole;
using VersionList = std::vector<std::uint8_t>;

enum class GroupCommitType : std::uint8_t { Add, Remove, KeyUpdate };

// "add", "remove", "keyupdate": exact bytes, case-sensitive.
std::optional<GroupCommitType> group_commit_type_from_name(std::string_view name);
std::string_view group_commit_type_name(GroupCommitType type);
// The text, or {"<text>": null}.
base::json::Result<GroupCommitType> deserialize_group_commit_type(base::json::Reader& r);

// The wire role rule: exactly "admin" is Admin, any other text Member; a
// value that is neither a text nor {"<text>": null} is an error. (The host's
// role parser ignores case; this one deliberately does not.)
base::json::Result<GroupRole> deserialize_wire_role(base::json::Reader& r);

// The welcome's member maps; a key given twice keeps the later value.
base::json::Result<std::map<std::string, GroupRole>> read_member_role_map(base::json::Reader& r);
base::json::Result<std::map<std::string, VersionList>> read_member_version_map(base::json::Reader& r);

struct GroupRenamePayload {
  std::string group_id;
  std::string new_name;
  std::string renamed_by;

  std::string serialize() const;
  static base::json::Result<GroupRenamePayload> from_json(std::string_view text);
  bool operator==(const GroupRenamePayload&) const = default;
};

struct GroupMlsCommitPayload {
  std::string group_id;
  GroupCommitType commit_type = GroupCommitType::KeyUpdate;
  std::string ciphertext;  // standard base64
  std::uint64_t epoch = 0;
  std::optional<std::string> affected_member;
  std::optional<GroupRole> role;
  std::optional<VersionList> affected_member_rich;
  std::optional<VersionList> affected_member_data;

  std::string serialize() const;
  static base::json::Result<GroupMlsCommitPayload> from_json(std::string_view text);
  bool operator==(const GroupMlsCommitPayload&) const = default;
};

struct GroupMlsWelcomePayload {
  std::string group_id;
  std::optional<std::string> group_name;  // written as null when none
  std::string welcome_data;               // standard base64
  std::vector<std::string> member_list;
  std::map<std::string, GroupRole> member_roles;
  std::map<std::string, VersionList> member_rich;
  std::map<std::string, VersionList> member_data;
  std::optional<std::string> created_by;

  std::string serialize() const;
  static base::json::Result<GroupMlsWelcomePayload> from_json(std::string_view text);
  bool operator==(const GroupMlsWelcomePayload&) const = default;
};

struct GroupMlsLeavePayload {
  std::string group_id;
  std::string leaving_member;

  std::string serialize() const;
  static base::json::Result<GroupMlsLeavePayload> from_json(std::string_view text);
  bool operator==(const GroupMlsLeavePayload&) const = default;
};

struct GroupRoleChangePayload {
  std::string group_id;
  std::string target_user_id;
  GroupRole new_role = GroupRole::Member;
  std::string changed_by;

  std::string serialize() const;
  static base::json::Result<GroupRoleChangePayload> from_json(std::string_view text);
  bool operator==(const GroupRoleChangePayload&) const = default;
};

struct GroupMemberRemovedPayload {
  std::string group_id;
  std::string user_id;
  std::string removed_by;

  std::string serialize() const;
  static base::json::Result<GroupMemberRemovedPayload> from_json(std::string_view text);
  bool operator==(const GroupMemberRemovedPayload&) const = default;
};

// The group a rename's, role change's or leave's own record (behind
// `marker`) names; none when it does not read.
std::optional<std::string> control_record_group(std::string_view marker, std::string_view record);

// Group frames must be objects: the array form some house records accept is
// not part of this format. Leaves the object unconsumed.
base::json::Result<void> expect_group_frame_object(base::json::Reader& r, std::string_view expecting);

}  // namespace kestrane::groups
