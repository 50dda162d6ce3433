#pragma once

// The owner of group membership: creating groups, inviting, and taking in
// the Welcomes and commits of others. Membership always comes from MLS
// state, never from what a frame claims: the roster is the set of verified
// leaves, an admin is a verified member with the admin role, and the local
// group is torn down only when MLS itself applied our removal.

#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/env.h"
#include "groups/group_commit_outcome.h"
#include "groups/group_pending_state.h"
#include "groups/group_port.h"
#include "groups/leave_elections.h"
#include "groups/roster_cache.h"
#include "mls/mls_manager.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::groups {

using GroupResult = std::expected<void, protocol::ProtocolError>;

// The membership tables that outlive one call: the owner is built over them
// for each call, with the MLS manager of that call.
struct GroupMembershipTables {
  RosterCache roster_cache;
  LeaveElections leave_elections;
};

class GroupMembership {
 public:
  GroupMembership(mls::MlsManager& mls, base::Env& env, GroupPort& port, GroupPendingState& pending,
                  GroupMembershipTables& tables);

  const std::string& local_user_id() const { return mls_.user_id(); }
  RosterCache& roster_cache() { return roster_cache_; }
  mls::MlsManager& mls() { return mls_; }

  std::expected<std::string, protocol::ProtocolError> create_group(std::string name);
  // The verified roster from MLS state; it also refreshes the cache.
  std::expected<Roster, protocol::ProtocolError> verified_group_roster(std::string_view group_id);
  std::expected<bool, protocol::ProtocolError> is_group_admin(std::string_view group_id, std::string_view user_id);

  // Adds the invitee with the key package it announced. Once MLS has merged
  // the add, the commit always goes to the other members; a Welcome too
  // large for the invitee's transport is refused with a clear error, and
  // the add is undone by a remove commit so that nobody holds a member who
  // cannot join.
  GroupResult invite_to_group(const std::string& group_id, const std::string& invitee, base::ByteView key_package);

  // Removes a member (admins only; never the last admin while others
  // remain). Once MLS has merged the removal the commit always goes out.
  GroupResult remove_from_group(const std::string& group_id, const std::string& member);

  // The host's own rename, role change and leave. The rename and the role
  // change are an admin's; neither a role change nor a leave may leave the
  // group without a verified admin while other members remain. The events
  // follow only what was stored.
  GroupResult rename_group(const std::string& group_id, std::string new_name);
  GroupResult set_member_role(const std::string& group_id, const std::string& member, mls::GroupRole role);
  // Tells the other members, then leaves MLS. When every notification
  // failed the local group stays, so that the host can try again.
  GroupResult leave_group(const std::string& group_id);

  // A leave notification (after its marker) from `sender`. The remaining
  // admins (or, without any, the creator) are the ones elected to remove
  // the leaver, since only their removal is accepted.
  void handle_group_leave(const std::string& message_id, const std::string& sender, std::string_view payload);
  LeaveElections& leave_elections() { return leave_elections_; }
  // The maintenance pass over the leave elections: past 30 s the duty moves
  // down the candidates every 30 s (one attempt per 5 s), past 300 s the
  // election is abandoned.
  void rerun_leave_elections();

  // Role changes and renames from others: taken only from a verified admin,
  // attributed to the wire sender, and told to the host only once stored.
  // A role change must name a verified member and never demotes the last
  // admin.
  void handle_group_role_change(const std::string& message_id, const std::string& sender, std::string_view payload);
  void handle_group_rename(const std::string& message_id, const std::string& sender, std::string_view payload);

  // A Welcome frame (after its marker) from `sender`.
  void handle_group_welcome(const std::string& message_id, const std::string& sender, std::string_view payload);
  // A commit frame (after its marker) from `sender`.
  GroupCommitOutcome handle_group_commit(const std::string& sender, std::string_view payload);

 private:
  void fan_out(const std::string& group_id, const Roster& roster, const std::string& content, const std::string& skip,
               const char* failure_log);
  void tear_down(const std::string& group_id, const std::string& by);
  void auto_promote_admin(const std::string& group_id, const Roster& roster);

  mls::MlsManager& mls_;
  base::Env& env_;
  GroupPort& port_;
  GroupPendingState& pending_;
  RosterCache& roster_cache_;
  LeaveElections& leave_elections_;
};

}  // namespace kestrane::groups
