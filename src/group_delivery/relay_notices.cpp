// The relay's group notices. The relay admits them unsigned, and with no
// link peer that could vouch for their sender, so what they say of a
// group's membership is a claim: it is passed on to the host as such (the
// member events leave `authorized` out) and never written into a roster,
// never acted on by leaving a group. Only the relay's answers about its own
// registration move the relay sync state.

#include <array>

#include "base/log.h"
#include "group_delivery/group_relay_delivery.h"
#include "group_delivery/relay_event_payloads.h"
#include "groups/group_control_payloads.h"
#include "groups/relay_group_records.h"
#include "protocol/control_dispatch.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::group_delivery {
namespace {

namespace event = protocol::event;

bool over_relay(std::optional<core::TransportType> via) { return via == core::TransportType::Internet; }

}  // namespace

void GroupRelayDelivery::handle_relay_group_event(RelayDeliveryPort& port, const std::string& sender,
                                                  std::string_view content,
                                                  std::optional<core::TransportType> arrived_on) {
  using protocol::kGroupCreatedMarker, protocol::kGroupMsgMarker, protocol::kGroupMemberAddedMarker,
      protocol::kGroupMemberRemovedMarker, protocol::kGroupInfoMarker, protocol::kUserGroupsMarker,
      protocol::kGroupErrorMarker;
  const auto body = [&](std::string_view marker) { return content.substr(marker.size()); };
  if (content.starts_with(kGroupCreatedMarker)) return on_group_created(port, body(kGroupCreatedMarker), arrived_on);
  if (content.starts_with(kGroupMsgMarker)) return on_group_message(port, sender, body(kGroupMsgMarker), arrived_on);
  if (content.starts_with(kGroupMemberAddedMarker))
    return on_member_added(port, sender, body(kGroupMemberAddedMarker), arrived_on);
  if (content.starts_with(kGroupMemberRemovedMarker))
    return on_member_removed(port, sender, body(kGroupMemberRemovedMarker), arrived_on);
  if (content.starts_with(kGroupInfoMarker)) return on_group_info(port, body(kGroupInfoMarker));
  if (content.starts_with(kUserGroupsMarker)) return on_user_groups(port, body(kUserGroupsMarker));
  if (content.starts_with(kGroupErrorMarker)) return on_group_error(port, body(kGroupErrorMarker), arrived_on);
}

void GroupRelayDelivery::on_group_created(RelayDeliveryPort& port, std::string_view payload,
                                          std::optional<core::TransportType> via) {
  auto p = GroupCreatedPayload::from_json(payload);
  if (!p) {
    KLOG_WARN(kRelayNoticeTarget, "Failed to parse GroupCreated payload");
    return;
  }
  KLOG_INFO(kRelayNoticeTarget, "Group created", {"group_id", p->group_id});
  // The relay's answer to our registration: only over the relay, and only
  // for a group we hold and registered.
  if (over_relay(via) && port.roster_cached(p->group_id) && registrations_.confirm(p->group_id))
    port.emit(protocol::ProtocolEvent(event::GroupRelaySyncChanged{p->group_id, true, "registered"}));
  // The relay may never have learned the name (it is sent only where
  // encryption is not required): for a group we hold, the name is ours.
  std::string name = p->name;
  if (port.roster_cached(p->group_id))
    if (auto stored = port.registration_facts(p->group_id).name) name = std::move(*stored);
  port.emit(protocol::ProtocolEvent(event::GroupCreated{p->group_id, std::move(name)}));
}

void GroupRelayDelivery::on_member_added(RelayDeliveryPort& port, const std::string& sender, std::string_view payload,
                                         std::optional<core::TransportType> via) {
  auto p = GroupMemberAddedPayload::from_json(payload);
  if (!p) {
    KLOG_WARN(kRelayNoticeTarget, "Failed to parse GroupMemberAdded payload");
    return;
  }
  if (!over_relay(via)) {
    KLOG_WARN(kRelayNoticeTarget,
              "SECURITY: dropping __GROUP_MEMBER_ADDED__ not delivered over the Internet relay path (mesh forgery)",
              {"group_id", p->group_id}, {"user_id", p->user_id}, {"sender", sender});
    return;
  }
  KLOG_INFO(kRelayNoticeTarget, "Group member added", {"group_id", p->group_id}, {"user_id", p->user_id});
  port.emit(protocol::ProtocolEvent(
      event::GroupMemberAdded{p->group_id, p->user_id, p->added_by, p->group_name, std::nullopt}));
}

void GroupRelayDelivery::on_member_removed(RelayDeliveryPort& port, const std::string& sender,
                                           std::string_view payload, std::optional<core::TransportType> via) {
  auto p = groups::GroupMemberRemovedPayload::from_json(payload);
  if (!p) {
    KLOG_WARN(kRelayNoticeTarget, "Failed to parse GroupMemberRemoved payload");
    return;
  }
  if (!over_relay(via)) {
    KLOG_WARN(kRelayNoticeTarget,
              "SECURITY: dropping __GROUP_MEMBER_REMOVED__ not delivered over the Internet relay path (mesh forgery)",
              {"group_id", p->group_id}, {"user_id", p->user_id}, {"sender", sender});
    return;
  }
  KLOG_INFO(kRelayNoticeTarget, "Group member removed", {"group_id", p->group_id}, {"user_id", p->user_id});
  // Our own removal is the group owner's to report, once MLS applied it (it
  // also sends this notice after its commit): a notice alone would tell the
  // host of a removal that did not happen, or of a real one twice.
  if (p->user_id == port.local_user_id()) {
    KLOG_INFO(kRelayNoticeTarget, "Removal notice naming the local user; membership follows MLS alone",
              {"group_id", p->group_id}, {"sender", sender});
    return;
  }
  port.emit(protocol::ProtocolEvent(event::GroupMemberRemoved{p->group_id, p->user_id, p->removed_by, std::nullopt}));
}

void GroupRelayDelivery::on_group_info(RelayDeliveryPort& port, std::string_view payload) {
  auto p = GroupInfoPayload::from_json(payload);
  if (!p) {
    KLOG_WARN(kRelayNoticeTarget, "Failed to parse GroupInfo payload");
    return;
  }
  KLOG_INFO(kRelayNoticeTarget, "Group info received", {"group_id", p->group_id});
  port.emit(protocol::ProtocolEvent(
      event::GroupInfo{p->group_id, p->name, p->created_by, p->created_at, std::move(p->members)}));
}

void GroupRelayDelivery::on_user_groups(RelayDeliveryPort& port, std::string_view payload) {
  auto p = groups::UserGroupsPayload::from_json(payload);
  if (!p) {
    KLOG_WARN(kRelayNoticeTarget, "Failed to parse UserGroups payload");
    return;
  }
  KLOG_INFO(kRelayNoticeTarget, "User groups received", {"count", std::to_string(p->groups.size())});
  port.emit(protocol::ProtocolEvent(event::UserGroups{std::move(p->groups)}));
}

void GroupRelayDelivery::on_group_error(RelayDeliveryPort& port, std::string_view payload,
                                        std::optional<core::TransportType> via) {
  auto p = groups::GroupErrorPayload::from_json(payload);
  if (!p) {
    KLOG_WARN(kRelayNoticeTarget, "Failed to parse GroupError payload");
    return;
  }
  KLOG_WARN(kRelayNoticeTarget, "Group error", {"reason", protocol::truncate_for_log(p->reason)},
            {"group_id", p->group_id.value_or(std::string())});
  // The relay's answer about our registration: only over the relay, as a
  // confirmation is; a neighbour's copy is passed on as a claim alone.
  if (p->group_id && over_relay(via) && registrations_.forget(*p->group_id))
    port.emit(protocol::ProtocolEvent(event::GroupRelaySyncChanged{*p->group_id, false, "error"}));
  port.emit(protocol::ProtocolEvent(
      event::GroupError{std::string(protocol::relay_group_error_code(p->reason)), p->group_id}));
}

void GroupRelayDelivery::on_group_message(RelayDeliveryPort& port, const std::string& sender,
                                          std::string_view payload, std::optional<core::TransportType> via) {
  auto p = GroupMessageReceivedPayload::from_json(payload);
  if (!p) {
    KLOG_WARN(kRelayNoticeTarget, "Failed to parse GroupMessageReceived payload");
    return;
  }
  KLOG_INFO(kRelayNoticeTarget, "Group message received", {"group_id", p->group_id}, {"message_id", p->message_id});
  // Unadmitted content: only the relay carries group messages this way.
  if (!over_relay(via)) {
    KLOG_WARN(kRelayNoticeTarget,
              "SECURITY: dropping __GROUP_MSG__ not delivered over the Internet relay path (mesh forgery)",
              {"group_id", p->group_id}, {"sender", sender});
    return;
  }
  (void)port.receive_relay_group_message(groups::RelayGroupMessage{p->group_id, p->sender, p->content, p->timestamp, p->message_id,
                                                                   p->reply_to_msg, p->forward_info});
}

}  // namespace kestrane::group_delivery
