// What group spaces need of groups beside the roster and its admins
// (groups_module.cpp): replication frames sealed under the group, directed
// to one member while the group's ratchet budget lasts. The data frames
// group messages carry and the members that join are handed to the owner of
// group spaces only after the call let MLS go, since that owner seals and
// sends again.

#include <utility>

#include "base/log.h"
#include "groups/group_copies.h"
#include "groups/group_membership.h"
#include "groups/group_time.h"
#include "groups/groups_module.h"
#include "protocol/capabilities_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/ports_view.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::groups {

using protocol::ModuleContext;
using protocol::ProtocolError;

namespace {

// Every other member must take sync frames before a frame may be promoted
// to the whole roster; with the data layer off nobody does.
bool replication_gate_open(const GroupsViews& views, const Roster& roster) {
  if (!views.config.data.enabled) return false;
  for (const auto& member : roster)
    if (member != views.peer_facts.local_user_id() && !views.capabilities.peer_speaks_data_version(member, 2)) return false;
  return true;
}

}  // namespace

std::expected<void, ProtocolError> GroupsModule::send_replication_frame(const std::string& group_id,
                                                                         const std::optional<std::string>& member,
                                                                         std::string_view content) {
  auto standing = replication_standing(group_id, member.has_value());
  if (!standing) return std::unexpected(std::move(standing.error()));
  const std::string& local = views_.peer_facts.local_user_id();
  bool others = false;
  for (const auto& r : standing->roster) others = others || r != local;
  // A frame to ourselves would only move our ratchet.
  if (!others || (member && *member == local)) return {};

  bool promote = false;
  if (member) {
    const bool spent = relay_road_ == nullptr || relay_road_->replication_budget_spent(group_id, standing->epoch);
    if (spent && !replication_gate_open(views_, standing->roster)) {
      KLOG_DEBUG(kGroupMeshTarget,
                 "Withholding a directed replication frame: its ratchet budget is spent and the group's replication "
                 "gate is held closed, so the promotion that would close the gap may not be sent",
                 {"group_id", group_id});
      return {};
    }
    promote = spent;
  }
  auto sealed = seal_for_group(group_id, content, std::nullopt, std::nullopt);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const bool whole_roster = !member || promote;
  if (relay_road_ != nullptr) relay_road_->note_group_send(group_id, sealed->frame.epoch, whole_roster);
  if (promote)
    KLOG_DEBUG(kGroupMeshTarget,
               "Promoting a directed replication frame to the whole roster to keep every member's sender ratchet "
               "within reach",
               {"group_id", group_id});
  GroupCopies copies{group_id,            whole_roster ? std::move(sealed->roster) : Roster{*member},
                     std::nullopt,        std::move(sealed->frame.ciphertext),
                     sealed->frame.epoch, std::nullopt,
                     std::nullopt,        core::MessagePriority::Low,
                     std::nullopt,        protocol::kDataMarker};
  const GroupFanOut fan = hand_group_copies(views_, copies);
  if (!fan.failed.empty())
    KLOG_DEBUG(kGroupMeshTarget, "Some members could not be handed a replication frame", {"group_id", group_id},
               {"failed", std::to_string(fan.failed.size())});
  return {};
}

std::vector<std::string> GroupsModule::groups_with_member(const std::string& member) {
  if (!tables_.group_spaces_enumerated) enumerate_group_spaces();
  std::vector<std::string> out;
  for (auto& group_id : tables_.roster_cache.group_ids()) {
    const std::optional<Roster> roster = tables_.roster_cache.get(group_id);
    if (roster && roster_contains(*roster, member)) out.push_back(std::move(group_id));
  }
  return out;
}

void GroupsModule::hand_group_space_work() {
  if (group_space_work_.empty()) return;
  std::vector<GroupSpaceWork> work = std::exchange(group_space_work_, {});
  protocol::GroupSpaceOwner* owner = views_.ports.group_space_owner();
  if (!owner) return;
  for (const auto& w : work) {
    if (w.cause.empty()) {
      owner->group_data_frame(w.group_id, w.member, w.frame);
    } else {
      owner->group_member_joined(w.group_id, w.member, w.cause);
    }
  }
}

}  // namespace kestrane::groups
