/*
 * Turns what the groups code asks for into calls on the protocol views, and group events into
 * protocol events. The port holds its views and two pointers that may be null: the list that holds
 * frames back and the relay road told when a group is gone. Control content goes through
 * send_group_control, which queues or sends it without checking its size; max_content_bytes gives
 * the limit for a recipient. Refused sends come back as the error's display text.
 */
#include "groups/core_group_port.h"

#include <utility>

#include "groups/group_message_payload.h"
#include "protocol/capabilities_view.h"
#include "protocol/events_view.h"
#include "protocol/inbound_view.h"
#include "protocol/links_view.h"
#include "protocol/outbox_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/sending_view.h"
#include "protocol/sessions_view.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/service_events.h"
#include "transport/frame_codec.h"

namespace kestrane::groups {

std::expected<void, std::string> CoreGroupPort::send_group_control(const std::string& recipient,
                                                                      std::string content) {
  // With a list to hold frames, success means queued, not sent: a refusal by the later send cannot
  // reach this caller. Frames are appended, so they stay in call order.
  if (held_ != nullptr) {
    // Sent once what the call wrote is durable; refused now for what would refuse it then.
    if (auto running = views_.sending.require_running(); !running) return std::unexpected(running.error().display());
    held_->push_back(mls::OutboundFrame{recipient, std::move(content)});
    return {};
  }
  auto sent = views_.sending.send_internal(recipient, std::move(content), core::MessagePriority::High);
  if (!sent) return std::unexpected(sent.error().display());
  return {};
}

std::size_t group_content_limit(std::span<const core::TransportType> carriers) {
  // Starting from "not empty" is what gives an empty list the larger limit. Nostr alone gives
  // 32,768 bytes; Nostr with one other carrier, or no carrier, gives kMaxInboundFrameBytes.
  bool nostr_only = !carriers.empty();
  for (auto kind : carriers)
    if (kind != core::TransportType::Nostr) nostr_only = false;
  return nostr_only ? kGroupNostrContentBytes : transport::kMaxInboundFrameBytes;
}

// Never none here, and worked out anew on each call, so the answer can change as links come and
// go.
std::optional<std::size_t> CoreGroupPort::max_content_bytes(const std::string& recipient) {
  // A link up for others does not carry the recipient's frame.
  const auto carriers = views_.links.carriers_reaching(recipient);
  return group_content_limit(carriers);
}

bool CoreGroupPort::seals_group_frames() { return views_.config.encryption.require_encryption; }

bool CoreGroupPort::own_clock_runs_ahead_of(std::span<const std::string> members) {
  // Only a clock found ahead counts; any other answer gives false.
  return views_.inbound.own_clock_off_among(members) == protocol::ClockDisagreement::Direction::Ahead;
}

void CoreGroupPort::emit_control_dropped(const std::string& group_id, const std::string& sender,
                                         std::string_view control, std::string_view reason) {
  views_.events.emit(protocol::ProtocolEvent(
      protocol::event::GroupControlDropped{group_id, sender, std::string(control), std::string(reason), std::nullopt}));
}

void CoreGroupPort::emit(GroupEvent event) { views_.events.emit(group_protocol_event(std::move(event))); }

void CoreGroupPort::emit_unauthorized_change(UnauthorizedChange c) {
  views_.events.emit(protocol::ProtocolEvent(protocol::event::GroupUnauthorizedMembershipChange{
      std::move(c.group_id), std::move(c.committer), std::move(c.added), std::move(c.removed), std::move(c.reason),
      c.enforced}));
}

void CoreGroupPort::emit_unproven_leaf(const std::string& subject, std::string message) {
  views_.events.emit(protocol::ProtocolEvent(protocol::event::SecurityWarning{
      subject, protocol::SecurityWarningKind::GroupLeafIdentityUnproven, std::move(message)}));
}

// A list stays none when the member does not take that kind of payload; it is never returned
// empty.
MemberVersions CoreGroupPort::member_versions(const std::string& peer) {
  MemberVersions out;
  // The local user is answered from the configuration, not from what peers have told of
  // themselves.
  if (peer == views_.peer_facts.local_user_id()) {
    if (views_.config.encryption.rich_messages_enabled) out.rich = std::vector<std::uint8_t>{1};
    if (views_.config.data.enabled) out.data = std::vector<std::uint8_t>{2, 6};
    return out;
  }
  if (views_.capabilities.member_takes_rich_payloads(peer)) out.rich = std::vector<std::uint8_t>{1};
  // Version 2 is the condition for any data list. A peer speaking 2 and 6 gives {2, 6}, one
  // speaking only 2 gives {2}, and one speaking only 6 gives none.
  if (views_.capabilities.peer_speaks_data_version(peer, 2)) {
    out.data = std::vector<std::uint8_t>{2};
    if (views_.capabilities.peer_speaks_data_version(peer, 6)) out.data->push_back(6);
  }
  return out;
}

// An absent list is skipped, not passed on as an empty one.
void CoreGroupPort::attest_member_versions(const std::string& member, const MemberVersions& versions) {
  if (versions.rich) views_.capabilities.attest_rich_versions(member, *versions.rich);
  if (versions.data) views_.capabilities.attest_data_versions(member, *versions.data);
}

std::expected<void, std::string> CoreGroupPort::send_fresh_key_package(const std::string& peer) {
  auto sent = views_.sessions.send_fresh_key_package(peer);
  if (!sent) return std::unexpected(sent.error().display());
  return {};
}

void CoreGroupPort::group_gone(const std::string& group_id, const std::string& reason) {
  if (relay_road_ != nullptr) relay_road_->group_gone(group_id, reason);
}

void CoreGroupPort::give_up_group_sends(const std::string& group_id, std::string_view reason) {
  // The predicate borrows group_id, so it may run only during this call.
  views_.outbox.give_up_outbox_messages(
      [&](const core::Message& m) {
        // The marker test comes first: it spares other messages the JSON parse and keeps the
        // substr below in range. A frame that does not parse matches no group and is left in the
        // outbox.
        if (!m.content.starts_with(kGroupMessageMarker)) return false;
        auto frame = GroupMlsMessagePayload::from_json(std::string_view(m.content).substr(kGroupMessageMarker.size()));
        return frame && frame->group_id == group_id;
      },
      reason);
}

protocol::ProtocolEvent group_protocol_event(GroupEvent e) {
  namespace ev = protocol::event;
  switch (e.kind) {
    case GroupEvent::Kind::MemberAdded:
      return protocol::ProtocolEvent(
          ev::GroupMemberAdded{std::move(e.group_id), std::move(e.user_id), std::move(e.by), std::move(e.previous),
                               e.authorized});
    case GroupEvent::Kind::MemberRemoved:
      return protocol::ProtocolEvent(
          ev::GroupMemberRemoved{std::move(e.group_id), std::move(e.user_id), std::move(e.by), e.authorized});
    // Gives the same event as MemberRemoved, with nothing but its field values to tell the two
    // apart.
    case GroupEvent::Kind::RemovedFromGroup:
      return protocol::ProtocolEvent(
          ev::GroupMemberRemoved{std::move(e.group_id), std::move(e.user_id), std::move(e.by), e.authorized});
    case GroupEvent::Kind::RoleChanged:
      return protocol::ProtocolEvent(
          ev::GroupRoleChanged{std::move(e.group_id), std::move(e.user_id), std::move(e.detail), std::move(e.by)});
    // Leaves the switch for the return below it, so every path returns an event.
    case GroupEvent::Kind::Renamed:
      break;
  }
  return protocol::ProtocolEvent(
      ev::GroupRenamed{std::move(e.group_id), std::move(e.detail), std::move(e.previous), std::move(e.by)});
}

}  // namespace kestrane::groups
