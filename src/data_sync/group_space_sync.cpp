// Group spaces: a group's documents, shared by its members. Frames travel
// inside the group's messages; a frame a member sent is answered to that
// member alone, and only the group's verified admins may remove documents
// for everyone.

#include <utility>

#include "base/log.h"
#include "data_sync/data_sync_module.h"

namespace kestrane::data_sync {
namespace {

// The throttle key of a directed offer: member, U+0001, group.
std::string group_offer_key(const std::string& member, const std::string& group_id) {
  return member + '\x01' + group_id;
}

}  // namespace

std::optional<std::vector<std::string>> DataSyncModule::group_space_roster(protocol::ModuleContext& ctx,
                                                                           const std::string& space) {
  protocol::GroupSpaces* groups = ctx.ports().group_spaces();
  if (!groups) return std::nullopt;
  return groups->group_roster_for_data(space, ctx);
}

bool DataSyncModule::group_members_take_sync(protocol::ModuleContext& ctx, const std::string& space,
                                             const std::vector<std::string>& roster) {
  std::vector<std::string> unknown;
  for (const auto& member : roster)
    if (member != ctx.peer_facts().local_user_id() && !ctx.capabilities().peer_speaks_data_version(member, 2)) unknown.push_back(member);
  if (unknown.empty()) return true;
  // Their key packages in answer to ours announce what they speak; until
  // every one has, nothing is offered to the group.
  KLOG_DEBUG(kDataSyncTarget, "Group replication is held closed by members of unknown capability; probing",
             {"space", space}, {"unknown", std::to_string(unknown.size())});
  ctx.sessions().send_backfill_key_packages(unknown);
  return false;
}

void DataSyncModule::group_data_frame(const std::string& group_id, const std::string& member, std::string_view frame,
                                      protocol::ModuleContext& ctx) {
  std::optional<std::string> outer = std::exchange(answer_member_, member);
  handle_sync_frame(ctx, group_id, member, frame);
  answer_member_ = std::move(outer);
}

void DataSyncModule::group_member_joined(const std::string& group_id, const std::string& member,
                                         std::string_view cause, protocol::ModuleContext& ctx) {
  offer_versions_to_group(ctx, group_id, member, cause);
}

void DataSyncModule::offer_rediscovered_member(protocol::ModuleContext& ctx, const std::string& member) {
  protocol::GroupSpaces* groups = ctx.ports().group_spaces();
  if (!groups) return;
  for (const auto& group_id : groups->groups_with_member(member, ctx))
    offer_versions_to_group(ctx, group_id, member, "peer_rediscovered");
}

void DataSyncModule::offer_versions_to_group(protocol::ModuleContext& ctx, const std::string& group_id,
                                             const std::string& member, std::string_view cause) {
  if (!enabled_ || member == ctx.peer_facts().local_user_id()) return;
  auto roster = group_space_roster(ctx, group_id);
  if (!roster || !group_members_take_sync(ctx, group_id, *roster)) return;
  if (!throttle_peer(ctx, group_offer_key(member, group_id))) return;
  offer_group_versions(ctx, group_id, member, cause);
}

void DataSyncModule::offer_group_versions(protocol::ModuleContext& ctx, const std::string& group_id,
                                          const std::optional<std::string>& member, std::string_view cause) {
  std::optional<std::string> outer = std::exchange(answer_member_, member);
  send_space_offer(ctx, group_id, cause);
  answer_member_ = std::move(outer);
}

bool DataSyncModule::removal_allowed(protocol::ModuleContext& ctx, const std::string& space) {
  if (!group_space_roster(ctx, space)) return true;
  protocol::GroupSpaces* groups = ctx.ports().group_spaces();
  if (answer_member_ && groups && groups->is_verified_group_admin(space, *answer_member_, ctx)) return true;
  KLOG_WARN(kDataSyncTarget, "Ignoring removals from a group member who is not a verified admin", {"space", space},
            {"member", answer_member_.value_or(std::string())});
  return false;
}

}  // namespace kestrane::data_sync
