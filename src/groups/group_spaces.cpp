// What group spaces need of groups beside the roster and its admins
// (groups_module.cpp): replication frames sealed under the group. The data frames
// group messages carry and the members that join are handed to the owner of
// group spaces only after the call let MLS go, since that owner seals and
// sends again.

#include <utility>

#include "base/log.h"
#include "core/message_id.h"
#include "groups/group_message_payload.h"
#include "groups/groups_module.h"

namespace kestrane::groups {

using protocol::ModuleContext;
using protocol::ProtocolError;

std::expected<void, ProtocolError> GroupsModule::send_replication_frame(const std::string& group_id,
                                                                         const std::optional<std::string>& member,
                                                                         std::string_view content, ModuleContext& ctx) {
  auto sealed = seal_for_group(ctx, group_id, content);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  GroupMlsMessagePayload frame{group_id, std::move(sealed->ciphertext), sealed->epoch, std::nullopt, std::nullopt,
                               std::nullopt};
  const std::string body = std::string(kGroupMessageMarker) + frame.serialize();
  std::size_t tried = 0, failed = 0;
  std::string last_error;
  for (const auto& recipient : sealed->roster) {
    if (recipient == ctx.local_user_id() || (member && recipient != *member)) continue;
    ++tried;
    if (auto sent = ctx.send_internal(recipient, body, core::MessagePriority::Medium); !sent) {
      ++failed;
      last_error = sent.error().display();
      KLOG_DEBUG(kGroupMeshTarget, "Replication frame not handed to a member", {"group_id", group_id},
                 {"member", recipient}, {"error", last_error});
    }
  }
  if (tried > 0 && failed == tried)
    return std::unexpected(ProtocolError(
        protocol::TransportError(protocol::TransportError::Kind::SendFailed, "No member took the replication frame: " + last_error)));
  return {};
}

void GroupsModule::hand_group_space_work(ModuleContext& ctx) {
  if (group_space_work_.empty()) return;
  std::vector<GroupSpaceWork> work = std::exchange(group_space_work_, {});
  protocol::GroupSpaceOwner* owner = ctx.group_space_owner();
  if (!owner) return;
  for (const auto& w : work) {
    if (w.cause.empty()) {
      owner->group_data_frame(w.group_id, w.member, w.frame, ctx);
    } else {
      owner->group_member_joined(w.group_id, w.member, w.cause, ctx);
    }
  }
}

}  // namespace kestrane::groups
