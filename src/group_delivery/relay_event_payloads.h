#pragma once

// The records of the relay's group notices: what the relay says it did
// with a group (created, member added or removed, its info) and a group
// message it carried. Each payload is one JSON object, only white space
// after it; unknown members are skipped, a repeated one is refused, null
// reads as absent only for the optional members. What they say is the
// relay's claim: none of it is a fact about a group's MLS membership.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.h"
#include "core/forward_info.h"
#include "groups/relay_group_records.h"
#include "protocol_api/event/event_records.h"

namespace kestrane::group_delivery {

struct GroupCreatedPayload {
  std::string group_id;
  std::string name;
  static base::json::Result<GroupCreatedPayload> from_json(std::string_view text);
  bool operator==(const GroupCreatedPayload&) const = default;
};

struct GroupMemberAddedPayload {
  std::string group_id;
  std::optional<std::string> group_name;
  std::string user_id;
  std::string added_by;
  static base::json::Result<GroupMemberAddedPayload> from_json(std::string_view text);
  bool operator==(const GroupMemberAddedPayload&) const = default;
};

struct GroupInfoPayload {
  std::string group_id;
  std::string name;
  std::string created_by;
  std::string created_at;
  std::vector<protocol::GroupInfoMemberPayload> members;
  static base::json::Result<GroupInfoPayload> from_json(std::string_view text);
  bool operator==(const GroupInfoPayload&) const = default;
};

// A group message the relay carried: `content` is the base64 MLS message.
struct GroupMessageReceivedPayload {
  std::string group_id;
  std::string sender;  // claimed; only MLS can vouch for it
  std::string content;
  std::string timestamp;
  std::string message_id;
  std::optional<std::string> reply_to_msg;
  std::optional<core::ForwardInfo> forward_info;
  static base::json::Result<GroupMessageReceivedPayload> from_json(std::string_view text);
  bool operator==(const GroupMessageReceivedPayload&) const = default;
};

}  // namespace kestrane::group_delivery
