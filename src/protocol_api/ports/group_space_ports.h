#pragma once

// Group spaces: documents a group's members share. The owner of groups
// offers what the data layer needs of a group (its verified roster, who is
// admin, replication of frames under the group's keys); the owner of group
// spaces takes the frames that arrive inside group messages and the news of
// a member joining. Each is one module's (Module::group_spaces,
// Module::group_space_owner), found through `PortsView`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

class GroupSpaces {
 public:
  virtual ~GroupSpaces() = default;
  // The verified roster of the group of that id; nothing for a one-to-one
  // session id, an invalid id or a group MLS does not hold, which marks the
  // space as a one-to-one space.
  virtual std::optional<std::vector<std::string>> group_roster_for_data(const std::string& group_id) = 0;
  // The groups whose verified roster holds `member`, in id order. The
  // first call after an MLS initialisation reads every group's roster once.
  virtual std::vector<std::string> groups_with_member(const std::string& member) = 0;
  // A verified member of the group with the admin role.
  virtual bool is_verified_group_admin(const std::string& group_id, const std::string& user_id) = 0;
  // The content sealed under the group and sent to every other member, or
  // to `member` alone; with nobody else in the roster nothing is sent. A
  // copy still unacknowledged when the group moves to a new epoch here goes
  // again sealed at that epoch.
  virtual std::expected<void, ProtocolError> send_replication_frame(const std::string& group_id,
                                                                     const std::optional<std::string>& member,
                                                                     std::string_view content) = 0;
};

class GroupSpaceOwner {
 public:
  virtual ~GroupSpaceOwner() = default;
  // A data frame (the content after "__DATA_V1__") that `member` sent inside
  // a group message of the group.
  virtual void group_data_frame(const std::string& group_id, const std::string& member, std::string_view frame) = 0;
  // `member` joined the group (or this device joined it from `member`'s
  // Welcome): the group space is offered to that member.
  virtual void group_member_joined(const std::string& group_id, const std::string& member, std::string_view cause) = 0;
};

}  // namespace kestrane::protocol
