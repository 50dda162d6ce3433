#pragma once

// What the group owner needs from around it to reach the other members and
// the host: the send road for control frames and the event sink. The
// groups module's views implement it (core_group_port.h); tests use a
// recording fake.

#include <cstddef>
#include <expected>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::groups {

// Why a group is gone when MLS applied the local user's removal: told to
// the relay road, and the reason its sends still waiting fail with.
inline constexpr std::string_view kGroupRemovedReason = "removed";

// The group events the owner raises, with their members.
struct GroupEvent {
  enum class Kind : std::uint8_t {
    MemberAdded,       // group_id, user_id, by (added_by), authorized (none for a Welcome),
                       // previous: the group name a Welcome carried
    MemberRemoved,     // group_id, user_id, by (removed_by), authorized
    RemovedFromGroup,  // group_id, by: the local user was removed
    RoleChanged,       // group_id, user_id (the target), by, detail: "admin" or "member"
    Renamed,           // group_id, by, detail: the new name, previous: the old one
  };
  Kind kind = Kind::MemberAdded;
  std::string group_id;
  std::string user_id;
  std::string by;
  std::optional<bool> authorized = true;
  std::string detail;
  std::optional<std::string> previous;
  bool operator==(const GroupEvent&) const = default;
};

// A membership change the admin policy did not authorise: refused before
// the merge (`enforced`) or merged and only recorded.
struct UnauthorizedChange {
  std::string group_id;
  std::string committer;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::string reason;  // "sender_not_admin" or "affected_member_mismatch"
  bool enforced = false;
  bool operator==(const UnauthorizedChange&) const = default;
};

// The rich-message and data versions one member is known to speak, as an
// inviter vouches them to the others (none: nothing known).
struct MemberVersions {
  std::optional<std::vector<std::uint8_t>> rich;
  std::optional<std::vector<std::uint8_t>> data;
  bool operator==(const MemberVersions&) const = default;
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
  // Encryption is required: the group's records travel sealed for its
  // members, never in the clear (groups/sealed_group_frames.h).
  virtual bool seals_group_frames() = 0;
  virtual void emit(GroupEvent event) = 0;
  // Raises `group_unauthorized_membership_change`.
  virtual void emit_unauthorized_change(UnauthorizedChange change) = 0;
  // Raises the security warning that a group holds (or offered) a leaf that
  // does not prove the identity it claims; `subject` is its peer.
  virtual void emit_unproven_leaf(const std::string& subject, std::string message) = 0;
  // Raises `group_control_dropped`: `control` ("rename", "role_change",
  // "leave") from `sender` was not applied, for `reason`.
  virtual void emit_control_dropped(const std::string& group_id, const std::string& sender, std::string_view control,
                                    std::string_view reason) = 0;

  // What the install knows a peer speaks, announced or attested: rich [1],
  // data [2] or [2, 6]; for the local user its own switches.
  virtual MemberVersions member_versions(const std::string& peer) = 0;
  // Verified group data vouches the member's versions.
  virtual void attest_member_versions(const std::string& member, const MemberVersions& versions) = 0;
  // A fresh key package of ours to the peer, even when one went out before.
  virtual std::expected<void, std::string> send_fresh_key_package(const std::string& peer) = 0;
  // The local user is out of the group (`reason` "left", or "removed" once
  // MLS applied its removal): its relay registration and replication budget
  // go, the host told when the relay had it.
  virtual void group_gone(const std::string& group_id, const std::string& reason) = 0;
  // Whether this device's own clock looks ahead of what `members` (a
  // group's other members) sign by more than the 48 hours a member allows a
  // rename, role change or leave (the inbound road's reading of them): each
  // of them would refuse such a control as stamped ahead. What others sign
  // says nothing of how these members judge it.
  virtual bool own_clock_runs_ahead_of(std::span<const std::string> members) = 0;
  // The local user was removed from the group: its group messages there
  // that still wait for their acknowledgement will never be read, and fail
  // now with `reason`.
  virtual void give_up_group_sends(const std::string& group_id, std::string_view reason) = 0;
};

}  // namespace kestrane::groups
