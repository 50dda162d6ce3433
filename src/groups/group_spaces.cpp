// What group spaces need of groups beside the roster and its admins
// (groups_module.cpp): replication frames sealed under the group, directed
// to one member while the group's ratchet budget lasts, and sealed again at
// the epoch this device reached when the group moved on before every copy
// was acknowledged (group_space_sends.h). The data frames group messages
// carry and the members that join are handed to the owner of group spaces
// only after the call let MLS go, since that owner seals and sends again.

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "core/message_id.h"
#include "groups/group_copies.h"
#include "groups/group_membership.h"
#include "groups/group_time.h"
#include "groups/groups_module.h"
#include "protocol/capabilities_view.h"
#include "protocol/outbox_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/ports_view.h"
#include "protocol/sending_view.h"
#include "protocol/storage_view.h"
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

// How a frame for some members alone goes at `epoch`: to them, to the whole
// roster once the group's directed budget is spent (without a relay road
// nothing counts it), or not at all while the gate that promotion needs is
// held closed.
enum class DirectedRoute : std::uint8_t { Directed, Promoted, Withheld };
DirectedRoute directed_route(const GroupsViews& views, const GroupRelayRoad* road, const std::string& group_id,
                             const Roster& roster, std::uint64_t epoch) {
  if (road != nullptr && !road->replication_budget_spent(group_id, epoch)) return DirectedRoute::Directed;
  if (!replication_gate_open(views, roster)) {
    KLOG_DEBUG(kGroupMeshTarget,
               "Withholding a directed replication frame: its ratchet budget is spent and the group's replication "
               "gate is held closed, so the promotion that would close the gap may not be sent",
               {"group_id", group_id});
    return DirectedRoute::Withheld;
  }
  KLOG_DEBUG(kGroupMeshTarget,
             "Promoting a directed replication frame to the whole roster to keep every member's sender ratchet "
             "within reach",
             {"group_id", group_id});
  return DirectedRoute::Promoted;
}

// The members of the roster but this device.
Roster others_in(const Roster& roster, const std::string& local) {
  Roster out;
  for (const auto& r : roster)
    if (r != local) out.push_back(r);
  return out;
}

}  // namespace

std::expected<void, ProtocolError> GroupsModule::send_replication_frame(const std::string& group_id,
                                                                         const std::optional<std::string>& member,
                                                                         std::string_view content) {
  auto standing = replication_standing(group_id, member.has_value());
  if (!standing) return std::unexpected(std::move(standing.error()));
  const std::string& local = views_.peer_facts.local_user_id();
  Roster members = others_in(standing->roster, local);
  // A frame to ourselves would only move our ratchet.
  if (members.empty() || (member && *member == local)) return {};
  bool whole_roster = true;
  if (member) {
    const DirectedRoute route = directed_route(views_, relay_road_, group_id, standing->roster, standing->epoch);
    if (route == DirectedRoute::Withheld) return {};
    if (route == DirectedRoute::Directed) {
      members = Roster{*member};
      whole_roster = false;
    }
  }
  auto sealed = seal_for_group(group_id, content, std::nullopt, std::nullopt);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const std::uint64_t epoch = sealed->frame.epoch;
  const GroupFanOut fan = hand_replication_copies(group_id, std::move(members), whole_roster, std::move(sealed->frame));
  if (!fan.succeeded.empty())
    (void)space_sends_.keep(views_.storage.persist_context(), fan.message_ids.front(),
                            GroupSpaceSends::Frame{group_id, epoch, std::string(content), copies_of(fan), {}});
  return {};
}

GroupFanOut GroupsModule::hand_replication_copies(const std::string& group_id, Roster members, bool whole_roster,
                                                  GroupMlsMessagePayload frame) {
  if (relay_road_ != nullptr) relay_road_->note_group_send(group_id, frame.epoch, whole_roster);
  GroupCopies copies{group_id,    std::move(members), std::nullopt, std::move(frame.ciphertext),
                     frame.epoch, std::nullopt,       std::nullopt, core::MessagePriority::Low,
                     std::nullopt, protocol::kDataMarker};
  GroupFanOut fan = hand_group_copies(views_, copies);
  if (!fan.failed.empty())
    KLOG_DEBUG(kGroupMeshTarget, "Some members could not be handed a replication frame", {"group_id", group_id},
               {"failed", std::to_string(fan.failed.size())});
  return fan;
}

std::vector<GroupSpaceSends::Copy> GroupsModule::copies_of(const GroupFanOut& fan) {
  std::vector<GroupSpaceSends::Copy> out;
  for (std::size_t i = 0; i < fan.succeeded.size() && i < fan.message_ids.size(); ++i)
    out.push_back(GroupSpaceSends::Copy{fan.succeeded[i], fan.message_ids[i]});
  return out;
}

void GroupsModule::reseal_space_frames() {
  if (space_sends_.empty() || resealing_ || !views_.sending.running()) return;
  // Sealing and sending below come back here through the module's own calls.
  resealing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{resealing_};
  for (const std::string& group_id : space_sends_.group_ids()) {
    auto standing = space_standing(group_id);
    // Without MLS nothing is known of the epoch: the next look decides.
    if (!standing) continue;
    for (const std::string& key : space_sends_.keys_of(group_id))
      reseal_space_frame(key, standing->has_value() ? &**standing : nullptr);
  }
}

void GroupsModule::reseal_space_frame(const std::string& key, const ReplicationStanding* standing) {
  const persistence::PersistContext ctx = views_.storage.persist_context();
  auto retire = [this](const std::string& carrying_id) {
    if (auto id = core::parse_message_id(carrying_id)) views_.outbox.retire_message(*id);
  };
  const GroupSpaceSends::Frame* kept = space_sends_.look(ctx, key, [this](const std::string& carrying_id) {
    auto id = core::parse_message_id(carrying_id);
    return id && views_.outbox.outbox_holds(*id);
  });
  if (!kept) return;
  for (const std::string& id : space_sends_.take_replaced(key)) retire(id);
  // A group gone from here has nobody to seal for: its copies are left to
  // their retries, as are those to members gone from the group.
  if (!standing) {
    space_sends_.forget(ctx, key);
    return;
  }
  // Sending may reach back into the table: the frame is worked on as a copy.
  const GroupSpaceSends::Frame frame = *kept;
  const std::string& local = views_.peer_facts.local_user_id();
  Roster members;
  std::vector<std::string> stale;
  for (const auto& copy : frame.copies) {
    const bool owed = copy.carrying_id.empty();
    if (copy.member == local || !roster_contains(standing->roster, copy.member)) continue;
    if (owed || frame.epoch < standing->epoch) {
      members.push_back(copy.member);
      if (!owed) stale.push_back(copy.carrying_id);
    }
  }
  if (members.empty()) return;
  Roster others = others_in(standing->roster, local);
  bool whole_roster = members.size() == others.size();
  if (!whole_roster) {
    const DirectedRoute route = directed_route(views_, relay_road_, frame.group_id, standing->roster, standing->epoch);
    if (route == DirectedRoute::Withheld) {
      // Nothing may go yet, and the old copies no longer open where they
      // would arrive: they go, and the frame is owed to their members.
      if (stale.empty()) return;
      std::vector<GroupSpaceSends::Copy> owed;
      for (const auto& copy : frame.copies)
        if (copy.carrying_id.empty() || std::find(stale.begin(), stale.end(), copy.carrying_id) != stale.end())
          owed.push_back(GroupSpaceSends::Copy{copy.member, {}});
      (void)space_sends_.sealed_again(ctx, key, frame.epoch, std::move(owed), std::move(stale));
      for (const std::string& id : space_sends_.take_replaced(key)) retire(id);
      return;
    }
    if (route == DirectedRoute::Promoted) {
      members = std::move(others);
      whole_roster = true;
    }
  }
  auto sealed = seal_for_group(frame.group_id, frame.content, std::nullopt, std::nullopt);
  if (!sealed) {
    KLOG_DEBUG(kGroupMeshTarget, "A group-space frame could not be sealed at the group's new epoch yet",
               {"group_id", frame.group_id}, {"error", sealed.error().display()});
    return;
  }
  const std::uint64_t epoch = sealed->frame.epoch;
  KLOG_DEBUG(kGroupMeshTarget, "Sealing a group-space frame again at the epoch the group moved to",
             {"group_id", frame.group_id}, {"epoch", std::to_string(epoch)},
             {"members", std::to_string(members.size())});
  const GroupFanOut fan =
      hand_replication_copies(frame.group_id, std::move(members), whole_roster, std::move(sealed->frame));
  // Nothing went (the protocol stopped): the old copies stay, for the next look.
  if (fan.succeeded.empty()) return;
  // The old copies go only once the record names the new ones (and them, to retire).
  (void)space_sends_.sealed_again(ctx, key, epoch, copies_of(fan), std::move(stale));
  for (const std::string& id : space_sends_.take_replaced(key)) retire(id);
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
