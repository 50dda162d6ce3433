#pragma once

// What the group owner needs from around it to reach the other members and
// the host: the send road for control frames and the event sink. The
// concrete module context implements it once groups are wired in; tests
// use a recording fake.

#include <cstddef>
#include <expected>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrane::groups {

// The group events the owner raises, with their members.
struct GroupEvent {
  enum class Kind : std::uint8_t {
    MemberAdded,       // group_id, user_id, by (added_by), authorized
    MemberRemoved,     // group_id, user_id, by (removed_by), authorized
    RemovedFromGroup,  // group_id, by: the local user was removed
    RoleChanged,       // group_id, user_id (the target), by, detail: "admin" or "member"
    Renamed,           // group_id, by, detail: the new name, previous: the old one
  };
  Kind kind = Kind::MemberAdded;
  std::string group_id;
  std::string user_id;
  std::string by;
  bool authorized = true;
  std::string detail;
  std::optional<std::string> previous;
  bool operator==(const GroupEvent&) const = default;
};

class GroupPort {
 public:
  virtual ~GroupPort() = default;
  // Hands one control message (marker + frame) for `recipient` to the send
  // road at high priority; an error text when it could not take it.
  virtual std::expected<void, std::string> send_group_control(const std::string& recipient, std::string content) = 0;
  // The largest message content the transport chosen for `recipient` can
  // carry, or nothing when it sets no limit of its own.
  virtual std::optional<std::size_t> max_content_bytes(const std::string& recipient) = 0;
  virtual void emit(GroupEvent event) = 0;
};

}  // namespace kestrane::groups
