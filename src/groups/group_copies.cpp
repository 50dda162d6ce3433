/*
 * Sends one already sealed group message to members as separate reliable messages, and sorts the
 * members into succeeded and failed.
 */
#include "groups/group_copies.h"

#include <string>

#include "base/log.h"
#include "core/message_id.h"
#include "groups/group_message_payload.h"
#include "groups/group_time.h"
#include "protocol/peer_facts_view.h"
#include "protocol/sending_view.h"

namespace kestrane::groups {

GroupFanOut hand_group_copies(const GroupsViews& views, const GroupCopies& copies) {
  const GroupMlsMessagePayload frame{copies.group_id,     copies.ciphertext, copies.epoch, copies.reply_to,
                                     copies.forward_info, copies.message_id, copies.sealed};
  // Serialized once before the loop, so that each member gets identical bytes.
  const std::string body = std::string(kGroupMessageMarker) + frame.serialize();
  GroupFanOut out;
  for (const std::string& member : copies.members) {
    if (member == views.peer_facts.local_user_id()) continue;
    auto sent = views.sending.send_internal(member, body, copies.priority, protocol::InternalDelivery::Reliable,
                                            copies.carries);
    if (!sent) {
      KLOG_WARN(kGroupMeshTarget, "Failed to send group message to member", {"group_id", copies.group_id},
                {"member", member}, {"error", sent.error().display()});
      // One member's failure must not stop the copies to those after it.
      out.failed.push_back(member);
      continue;
    }
    // Filled together with succeeded, so that an index names the same copy in both lists.
    out.message_ids.push_back(core::display_message_id(*sent));
    out.succeeded.push_back(member);
  }
  return out;
}

}  // namespace kestrane::groups
