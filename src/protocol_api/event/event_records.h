#pragma once

#include <cstdint>
#include <string>

namespace kestrane::protocol {

// One member entry of a group record.
struct GroupInfoMemberPayload {
  std::string user_id;
  std::string role;
  std::string joined_at;
  bool operator==(const GroupInfoMemberPayload&) const = default;
};

// One group entry of a user's group list.
struct UserGroupSummaryPayload {
  std::string group_id;
  std::string name;
  std::string created_at;
  bool operator==(const UserGroupSummaryPayload&) const = default;
};

// One claim found for a resolved username.
struct UsernameClaim {
  std::string address;
  std::string public_key;
  std::int64_t issued_at_ms = 0;
  bool operator==(const UsernameClaim&) const = default;
};

}  // namespace kestrane::protocol
