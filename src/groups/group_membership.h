#pragma once

// The owner of group membership: creating groups, inviting, and taking in
// the Welcomes and commits of others. Membership always comes from MLS
// state, never from what a frame claims: the roster is the set of verified
// leaves, an admin is a verified member with the admin role, and the local
// group is torn down only when MLS itself applied our removal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/bytes.h"
#include "base/env.h"
#include "groups/control_watermarks.h"
#include "groups/group_commit_outcome.h"
#include "groups/group_control_payloads.h"
#include "groups/group_pending_state.h"
#include "groups/group_port.h"
#include "groups/leave_elections.h"
#include "groups/report_window.h"
#include "groups/roster_cache.h"
#include "groups/sealed_group_frames.h"
#include "mls/mls_manager.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::groups {

using GroupResult = std::expected<void, protocol::ProtocolError>;

// A group name without its surrounding Unicode white space; none when
// nothing else is left (a name that is not UTF-8 is kept as it is).
std::optional<std::string> trimmed_group_name(const std::optional<std::string>& name);

// The membership tables that outlive one call: the owner is built over them
// for each call, with the MLS manager of that call.
struct GroupMembershipTables {
  RosterCache roster_cache;
  // Every group MLS holds has had its roster read into the cache once since
  // the last MLS initialisation (a restart starts with an empty cache).
  bool group_spaces_enumerated = false;
  LeaveElections leave_elections;
  // (group id, committer, enforced) of the unauthorised changes reported.
  ReportWindow<std::tuple<std::string, std::string, bool>> unauthorized_reports;
  // (group id, subject, site) of the unproven-leaf warnings raised.
  ReportWindow<std::tuple<std::string, std::string, std::uint8_t>> unproven_leaf_reports;
};

// Where a leaf that does not prove its identity was met.
enum class UnprovenLeafSite : std::uint8_t {
  WelcomeDeclined = 0,  // a Welcome refused for it
  CommitRefused = 1,    // a commit refused for it
  RosterEntry = 2,      // the local state of a group holds one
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
  // The cached roster, or the verified one on a miss.
  std::expected<Roster, protocol::ProtocolError> group_roster(std::string_view group_id);
  // The roster for the data layer: nothing for a one-to-one session id, an
  // invalid id or a group MLS does not hold; it never fails.
  std::optional<Roster> group_roster_for_data(std::string_view group_id);
  std::expected<bool, protocol::ProtocolError> is_group_admin(std::string_view group_id, std::string_view user_id);

  // Adds the invitee with the key package it announced. Once MLS has merged
  // the add, the commit always goes to the other members; a Welcome too
  // large for the invitee's transport is refused with a clear error, and
  // the add is undone by a remove commit so that nobody holds a member who
  // cannot join.
  GroupResult invite_to_group(const std::string& group_id, const std::string& invitee, base::ByteView key_package);
  // Whether the group has room for one more member under `limit`: it is
  // counted from the cache, else from MLS state (so a restart, which empties
  // the cache, does not lift the limit); a group that cannot be read counts 0.
  GroupResult check_member_limit(const std::string& group_id, std::uint32_t limit);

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
  // the leaver, since only their removal is accepted. `stamp` holds the
  // sender's signed time when its signature covers it, and the epoch a
  // sealed one was sealed at: a leave not newer than the last one taken
  // from that member is dropped (see control_watermarks.h).
  void handle_group_leave(const std::string& message_id, const std::string& sender, std::string_view payload,
                          ControlStamp stamp = {});
  LeaveElections& leave_elections() { return leave_elections_; }
  // The maintenance pass over the leave elections: past 30 s the duty moves
  // down the candidates every 30 s (one attempt per 5 s), past 300 s the
  // election is abandoned.
  void rerun_leave_elections();

  // Role changes and renames from others: taken only from a verified admin,
  // attributed to the wire sender, and told to the host only once stored.
  // A role change must name a verified member and never demotes the last
  // admin. With a signed time (see the leave), one not newer than the last
  // rename, or the last change of that member's role, is dropped.
  void handle_group_role_change(const std::string& message_id, const std::string& sender, std::string_view payload,
                                ControlStamp stamp = {});
  void handle_group_rename(const std::string& message_id, const std::string& sender, std::string_view payload,
                           ControlStamp stamp = {});

  // A Welcome frame (after its marker) from `sender`: the group it names
  // (none when it does not read) and whether this member joined it now.
  struct WelcomeTaken {
    std::optional<std::string> group_id;
    bool joined = false;
  };
  WelcomeTaken handle_group_welcome(const std::string& message_id, const std::string& sender, std::string_view payload);
  // A commit frame (after its marker) from `sender`. What it changed comes
  // from the rosters before and after the MLS merge, never from the frame:
  // its named member is only checked against that difference, and roles it
  // carries are taken only from an admin that added that member.
  GroupCommitOutcome handle_group_commit(const std::string& sender, std::string_view payload);

  // The one reporting point for membership changes the admin policy did not
  // authorise, refused (`enforced`) or merged: logged and raised, at most
  // once per group, committer and `enforced` in 300 s.
  void report_unauthorized_membership_change(UnauthorizedChange change);
  // Raises the unproven-leaf warning unless one for the same group, subject
  // and site went out within 300 s; true when it raised one.
  bool report_unproven_leaf(const std::string& group_id, const std::string& subject, UnprovenLeafSite site,
                            std::string message);

  // The record of a control frame (rename, role change, leave) behind
  // `marker`: a plain one as it came, a sealed one opened for this member.
  struct ControlRecord {
    enum class Kind : std::uint8_t {
      Record,    // `record` is for the handler
      Later,     // sealed for an epoch this member has yet to reach: not taken, so that it comes again
      Unopened,  // sealed for an epoch left whose key is no longer kept: not taken either, so that
                 // its sender does not count it delivered
      Unsealed,  // in the clear while encryption is required: refused, as plaintext is
      Dropped,   // it does not open (forged or broken): logged
    };
    Kind kind = Kind::Dropped;
    std::string record;
    std::optional<std::uint64_t> epoch;  // the epoch a sealed one was sealed at
  };
  ControlRecord unseal_control(std::string_view marker, const std::string& sender, std::string_view payload);

  // The key update of the maintenance pass: made, and its commit frame as
  // it goes to the members.
  std::expected<std::pair<std::string, std::uint64_t>, std::string> fork_key_update(const std::string& group_id);

 private:
  // A commit frame's record, with its sealed form made before the commit
  // while encryption is required (sealed for the epoch the commit starts from).
  struct PreparedCommit {
    GroupMlsCommitPayload record;
    std::optional<SealedFrameRecord> sealed;
  };
  std::expected<PreparedCommit, protocol::ProtocolError> prepare_commit(GroupMlsCommitPayload record);
  // The frame once MLS made the commit.
  std::string commit_content(PreparedCommit prepared, const mls::EncryptedMessage& made);
  // The frame behind `marker` as it goes to the members: `record` in the
  // clear, or sealed for them (a Welcome's record without its MLS bytes,
  // which `mls_bytes` carries outside).
  std::expected<std::string, protocol::ProtocolError> frame_content(std::string_view marker,
                                                                    const std::string& group_id, std::string record,
                                                                    std::optional<std::string> mls_bytes = {});
  // A commit frame's record: the plain one, or the sealed one opened at our
  // epoch. Nothing when the frame is done with (`outcome` says how).
  std::optional<GroupMlsCommitPayload> read_commit_frame(const std::string& sender, std::string_view payload,
                                                         GroupCommitOutcome& outcome);

  void fan_out(const std::string& group_id, const Roster& roster, const std::string& content, const std::string& skip,
               const char* failure_log);
  // Whether a control is newer than those of its key already applied
  // (always, without a signed time); one that is not is logged and told
  // to the host.
  bool control_is_newer(const std::string& group_id, const GroupControlKey& key, const ControlStamp& stamp,
                        const std::string& message_id, const std::string& sender);
  // Records an applied control's stamp; a failure is logged.
  void note_control(const std::string& group_id, const GroupControlKey& key, const ControlStamp& stamp,
                    const std::string& message_id);
  // The group's members but this device, whose word on its clock decides
  // whether its controls there would be refused as stamped ahead.
  Roster other_members(std::string_view group_id);
  // Before this device seals a control: when its clock stands behind what
  // it last sent at the group's epoch, the group moves to a fresh one (a
  // key update to every member), so that the control is ordered after it.
  void ensure_fresh_control_epoch(const std::string& group_id);
  // Records the epoch and time a control of this device was sealed at.
  void note_sent_control(const std::string& group_id, std::uint64_t epoch);
  void tear_down(const std::string& group_id, const std::string& by);
  void auto_promote_admin(const std::string& group_id, const Roster& roster);
  GroupCommitOutcome refused_commit(const GroupMlsCommitPayload& frame, const std::string& sender,
                                    const mls::MlsError& error, std::optional<std::uint64_t> local_epoch);
  void apply_commit_delta(const GroupMlsCommitPayload& frame, const std::string& sender, const Roster& before,
                          const Roster& after, bool sender_admin);

  mls::MlsManager& mls_;
  base::Env& env_;
  GroupPort& port_;
  GroupPendingState& pending_;
  RosterCache& roster_cache_;
  LeaveElections& leave_elections_;
  GroupMembershipTables& tables_;
};

}  // namespace kestrane::groups
