#pragma once

// MLS groups as a module of the core: it owns the group markers, the
// membership tables (roster cache, leave elections), the time-bounded group
// state (handled ids, the commit and message buffers, fork records) and the
// host's group operations. Membership always comes from MLS state: the
// roster is the set of verified leaves, and the group message road takes
// application content only, so that every membership change goes through
// the commit road and its checks.
//
// The composer makes it over the views it takes (`GroupsViews`); the context
// a call is handed is only passed on to the owner of group spaces, whose port
// still takes one. Called only with the node's inner lock held.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "core/forward_info.h"
#include "core/message.h"
#include "core/message_priority.h"
#include "groups/epoch_fork_resolution.h"
#include "groups/group_membership.h"
#include "groups/group_message_payload.h"
#include "groups/group_pending_state.h"
#include "groups/group_relay_ports.h"
#include "groups/group_rich_content.h"
#include "groups/group_space_intake.h"
#include "groups/group_space_sends.h"
#include "groups/groups_views.h"
#include "groups/own_control_refusals.h"
#include "mls/mls_manager.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module.h"
#include "protocol_api/ports/group_control_owner.h"
#include "protocol_api/ports/group_space_ports.h"

namespace kestrane::groups {

template <class T>
using GroupsResult = std::expected<T, protocol::ProtocolError>;

class GroupsModule final : public protocol::Module, public protocol::GroupSpaces, public protocol::GroupControlOwner {
 public:
  GroupsModule(base::Env& env, GroupsViews views);
  GroupsModule(const GroupsModule&) = delete;
  GroupsModule& operator=(const GroupsModule&) = delete;

  std::string_view name() const override { return "groups"; }
  std::span<const protocol::MarkerClaim> markers() const override;
  protocol::DispatchOutcome receive(const protocol::Inbound& inbound) override;
  // The maintenance of the group state: buffers and the handled-id window
  // age out, groups that lost a retried commit are checked for a fork.
  std::expected<void, protocol::ProtocolError> tick() override;
  // Nothing of the group tables is stored: MLS holds the groups. A new
  // initialisation starts from empty tables, the group-space frames kept
  // for their copies and those sent still awaited; its rollback puts back
  // the old.
  protocol::ModuleRestore restore(persistence::DeleteBudget& share) override;
  // The group-space frames an earlier process sent at an epoch the group
  // has since left here are sealed again before anything is retried.
  void started() override;
  protocol::GroupSpaces* group_spaces() override { return this; }
  protocol::GroupControlOwner* group_control_owner() override { return this; }

  // A member's signed acknowledgement of a control this device sent
  // (own_control_refusals.h): its stamp is the member's word on this
  // device's clock, and one showing the control was refused as stamped
  // ahead raises group_control_dropped naming the member.
  void signed_acknowledgement(const core::Message& sent, std::int64_t acknowledged_at) override;

  // --- What group spaces need of groups (group_spaces.cpp). Data frames
  // that arrive inside group messages, and members joining, are handed to
  // the owner of group spaces once the call is done with MLS.
  std::optional<std::vector<std::string>> group_roster_for_data(const std::string& group_id) override;
  std::vector<std::string> groups_with_member(const std::string& member) override;
  bool is_verified_group_admin(const std::string& group_id, const std::string& user_id) override;
  std::expected<void, protocol::ProtocolError> send_replication_frame(const std::string& group_id,
                                                                     const std::optional<std::string>& member,
                                                                     std::string_view content) override;

  // The host's operations.
  GroupsResult<mls::MlsGroupInfo> create_group(std::string name);
  // Group ids outside the one-to-one session namespace.
  GroupsResult<std::vector<std::string>> list_groups();
  GroupsResult<std::optional<mls::MlsGroupInfo>> group_info(const std::string& group_id);
  GroupsResult<std::map<std::string, mls::GroupRole>> group_roles(const std::string& group_id);
  GroupsResult<mls::GroupRole> member_role(const std::string& group_id,
                                           const std::string& member);
  GroupsResult<void> invite_to_group(const std::string& group_id, const std::string& invitee);
  GroupsResult<void> remove_from_group(const std::string& group_id,
                                       const std::string& member);
  GroupsResult<void> rename_group(const std::string& group_id, std::string new_name);
  GroupsResult<void> set_member_role(const std::string& group_id,
                                     const std::string& member, mls::GroupRole role);
  GroupsResult<void> leave_group(const std::string& group_id);
  // The ids of the carrying messages, one per member reached.
  GroupsResult<std::vector<std::string>> send_group_message(const std::string& group_id,
                                                            const std::string& content,
                                                            std::optional<core::MessagePriority> priority,
                                                            const std::optional<std::string>& reply_to);

  // Forwards a received (or sent) message to the group with a forwarding
  // record naming the first sender of the chain: the ids as for a send.
  GroupsResult<std::vector<std::string>> forward_message_to_group(const core::Message& source,
                                                                  const std::string& group_id,
                                                                  std::optional<core::MessagePriority> priority);

  // Whether every other member takes rich messages (never while they are
  // switched off); the members that do not, in roster order.
  struct RichReadiness {
    bool ready = false;
    std::vector<std::string> not_ready_members;
  };
  GroupsResult<RichReadiness> group_rich_readiness(const std::string& group_id);

  GroupPendingState& pending_state() { return pending_; }
  // The relay delivery road beside the groups (null: per-member copies only).
  void join_relay_road(GroupRelayRoad* road) { relay_road_ = road; }
  GroupMembershipTables& tables() { return tables_; }
  // What the module was made over, for the group owner beside it (groups_module_owner.h).
  const GroupsViews& views() const { return views_; }
  base::Env& env() const { return env_; }

 private:
  class CallScope;
  friend class CallScope;

  // Runs `call` with the membership owner built over this call's MLS manager.
  // The outermost one holds the call's MLS writes and the control frames it
  // sends, and makes them durable as one group change when the call is done
  // (mls/group_change.h), before any of those frames goes to the send road;
  // first it sends again what a change an earlier process left unsent holds.
  template <class T, class F>
  GroupsResult<T> with_membership(F&& call);
  // The held frames to the send road, each a control message of its own.
  void send_held_frame(const mls::OutboundFrame& frame);

  // The content sealed once under the group, in its frame (the reply and
  // forwarding record sealed too while encryption is required), with the
  // roster it goes to.
  struct GroupSealed {
    Roster roster;
    GroupMlsMessagePayload frame;
  };
  GroupsResult<GroupSealed> seal_for_group(const std::string& group_id,
                                           std::string_view content, const std::optional<std::string>& reply_to,
                                           const std::optional<core::ForwardInfo>& forward_info);
  // The roster a replication frame goes to and, for a directed one, the
  // group's epoch its budget is read at.
  struct ReplicationStanding {
    Roster roster;
    std::uint64_t epoch = 0;
  };
  GroupsResult<ReplicationStanding> replication_standing(const std::string& group_id,
                                                         bool directed);
  // What waits for the owner of group spaces until the call let MLS go.
  struct GroupSpaceWork {
    std::string group_id;
    std::string member;
    std::string frame;  // a data frame; empty for a member that joined
    std::string cause;
  };
  void hand_group_space_work();
  // Copies of one sealed replication frame to `members`, carrying its
  // marker, counted against the group's directed budget unless they are
  // the whole roster.
  GroupFanOut hand_replication_copies(const std::string& group_id, Roster members, bool whole_roster,
                                      GroupMlsMessagePayload frame);
  static std::vector<GroupSpaceSends::Copy> copies_of(const GroupFanOut& fan);
  // The verified roster and epoch of a group MLS holds; none for one it does not.
  GroupsResult<std::optional<ReplicationStanding>> space_standing(const std::string& group_id);
  // Each group-space frame sent whose copies still wait, sealed at an epoch
  // the group has left here, goes again at the current one to the members
  // still waiting (group_space_sends.h); frames whose copies are done are
  // forgotten. Called once a call let MLS go, wherever the epoch may have
  // moved: a frame received, this device's own membership changes, the
  // tick, the start.
  void reseal_space_frames();
  // One frame; `standing` none when the group is gone from here.
  void reseal_space_frame(const std::string& key, const ReplicationStanding* standing);
  // After an MLS initialisation the roster cache is empty: every group's
  // verified roster is read into it once, so that a member seen again is
  // offered the spaces of all its groups.
  void enumerate_group_spaces();
  // Seals the content once, with its extras where every other member reads
  // them, and sends it to every other member.
  GroupsResult<std::vector<std::string>> send_group_payload(const std::string& group_id,
                                                            const std::string& content,
                                                            std::optional<core::MessagePriority> priority,
                                                            const std::optional<std::string>& reply_to,
                                                            const GroupRichExtras& extras);
  protocol::DispatchOutcome handle_group_message(const protocol::Inbound& inbound, GroupMembership& membership);
  // A data frame a group message carried, for the owner of group spaces once
  // the call let MLS go; kept for the copies of that message first when it
  // is to be acknowledged (`ack_due`), while the key it spent is still held.
  void take_data_frame(const std::string& group_id, const std::string& member, std::string frame,
                       const std::string& carrying_id, bool ack_due);
  void drain_group_message_buffer(const std::string& group_id, GroupMembership& membership);
  void retry_commits(const std::string& group_id, GroupMembership& membership);
  // The decrypted text as the host sees it (a rich payload composed), kept
  // until the host has it when the frame that carried it (`carrying_id`) is
  // to be acknowledged (`ack_due`). Whether that acknowledgement may leave.
  bool emit_group_message(const std::string& group_id, const std::string& sender, std::string text,
                          const std::string& message_id, const std::optional<std::string>& reply_to,
                          const std::optional<core::ForwardInfo>& forward_info, const std::string& carrying_id,
                          bool ack_due);
  void report_unauthorized(const std::string& group_id, const mls::MlsError& error, GroupMembership& membership);
  // The membership changed: the relay road is told the group's roster again.
  void register_with_relay(const std::string& group_id);
  // The maintenance pass's view of MLS and the members, for the fork records;
  // without `membership` MLS counts as unavailable.
  ForkResolutionPort fork_resolution_port(GroupMembership* membership);

  base::Env& env_;
  GroupsViews views_;
  // The module's own calls in progress (CallScope).
  int calls_in_progress_ = 0;
  // The MLS manager of the call in progress, while it holds MLS.
  mls::MlsManager* mls_ = nullptr;
  // The control frames the outermost call in progress holds.
  std::vector<mls::OutboundFrame>* held_frames_ = nullptr;
  GroupPendingState pending_;
  GroupMembershipTables tables_;
  std::vector<GroupSpaceWork> group_space_work_;
  GroupSpaceIntake intake_;
  GroupSpaceSends space_sends_;
  bool resealing_ = false;
  GroupRelayRoad* relay_road_ = nullptr;
  OwnControlRefusals own_control_refusals_;
};

}  // namespace kestrane::groups
