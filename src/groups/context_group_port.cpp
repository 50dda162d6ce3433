/*
 * Carries the group code's requests to the module context and turns group events into the protocol
 * events the host sees. Context errors are reduced to their display text, because the port's
 * callers get only strings. Version facts pass both ways: member_versions reads them from the
 * configuration or the context, and attest_member_versions hands them back to the context.
 */
#include "groups/context_group_port.h"

#include <utility>

#include "protocol_api/event/group_events.h"
#include "protocol_api/event/service_events.h"
#include "transport/frame_codec.h"

namespace kestrane::groups {

std::expected<void, std::string> ContextGroupPort::send_group_control(const std::string& recipient,
                                                                      std::string content) {
  auto sent = ctx_.send_internal(recipient, std::move(content), core::MessagePriority::High);
  if (!sent) return std::unexpected(sent.error().display());
  return {};
}

std::size_t group_content_limit(std::span<const core::TransportType> carriers) {
  // An empty list must not count as Nostr only, which the loop alone would conclude. So no
  // carriers gives the frame limit, Nostr alone gives the Nostr limit, and Nostr with Internet
  // gives the frame limit again.
  bool nostr_only = !carriers.empty();
  for (auto kind : carriers)
    if (kind != core::TransportType::Nostr) nostr_only = false;
  return nostr_only ? kGroupNostrContentBytes : transport::kMaxInboundFrameBytes;
}

std::optional<std::size_t> ContextGroupPort::max_content_bytes(const std::string& recipient) {
  // A link up for others does not carry the recipient's frame.
  const auto carriers = ctx_.carriers_reaching(recipient);
  return group_content_limit(carriers);
}

bool ContextGroupPort::seals_group_frames() { return ctx_.config().encryption.require_encryption; }

void ContextGroupPort::emit(GroupEvent event) { ctx_.emit(group_protocol_event(std::move(event))); }

void ContextGroupPort::emit_unauthorized_change(UnauthorizedChange c) {
  ctx_.emit(protocol::ProtocolEvent(protocol::event::GroupUnauthorizedMembershipChange{
      std::move(c.group_id), std::move(c.committer), std::move(c.added), std::move(c.removed), std::move(c.reason),
      c.enforced}));
}

void ContextGroupPort::emit_unproven_leaf(const std::string& subject, std::string message) {
  ctx_.emit(protocol::ProtocolEvent(protocol::event::SecurityWarning{
      subject, protocol::SecurityWarningKind::GroupLeafIdentityUnproven, std::move(message)}));
}

MemberVersions ContextGroupPort::member_versions(const std::string& peer) {
  MemberVersions out;
  // The local user's versions come from this device's own configuration; the context is asked only
  // about other peers. A field left empty means no version is claimed.
  if (peer == ctx_.local_user_id()) {
    if (ctx_.config().encryption.rich_messages_enabled) out.rich = std::vector<std::uint8_t>{1};
    if (ctx_.config().data.enabled) out.data = std::vector<std::uint8_t>{2, 6};
    return out;
  }
  if (ctx_.member_takes_rich_payloads(peer)) out.rich = std::vector<std::uint8_t>{1};
  // Version 6 is asked about only after version 2 is confirmed, so the list is either empty, 2, or
  // 2 and 6. A peer known for 6 but not for 2 gets no data versions.
  if (ctx_.peer_speaks_data_version(peer, 2)) {
    out.data = std::vector<std::uint8_t>{2};
    if (ctx_.peer_speaks_data_version(peer, 6)) out.data->push_back(6);
  }
  return out;
}

void ContextGroupPort::attest_member_versions(const std::string& member, const MemberVersions& versions) {
  // An empty optional makes no call at all, which is different from attesting an empty list.
  if (versions.rich) ctx_.attest_rich_versions(member, *versions.rich);
  if (versions.data) ctx_.attest_data_versions(member, *versions.data);
}

std::expected<void, std::string> ContextGroupPort::send_fresh_key_package(const std::string& peer) {
  auto sent = ctx_.send_fresh_key_package(peer);
  if (!sent) return std::unexpected(sent.error().display());
  return {};
}

void ContextGroupPort::group_gone(const std::string& group_id, const std::string& reason) {
  // The relay road is optional; without one the call does nothing.
  if (relay_road_ != nullptr) relay_road_->group_gone(ctx_, group_id, reason);
}

protocol::ProtocolEvent group_protocol_event(GroupEvent e) {
  namespace ev = protocol::event;
  switch (e.kind) {
    case GroupEvent::Kind::MemberAdded:
      // The event's previous field fills the place where on_member_added puts the group name.
      return protocol::ProtocolEvent(
          ev::GroupMemberAdded{std::move(e.group_id), std::move(e.user_id), std::move(e.by), std::move(e.previous),
                               e.authorized});
    case GroupEvent::Kind::MemberRemoved:
      return protocol::ProtocolEvent(
          ev::GroupMemberRemoved{std::move(e.group_id), std::move(e.user_id), std::move(e.by), e.authorized});
    // Both removal kinds become the same protocol event, so the host can tell them apart only by
    // the fields, such as user_id.
    case GroupEvent::Kind::RemovedFromGroup:
      return protocol::ProtocolEvent(
          ev::GroupMemberRemoved{std::move(e.group_id), std::move(e.user_id), std::move(e.by), e.authorized});
    case GroupEvent::Kind::RoleChanged:
      return protocol::ProtocolEvent(
          ev::GroupRoleChanged{std::move(e.group_id), std::move(e.user_id), std::move(e.detail), std::move(e.by)});
    // Leaves the switch for the shared return below, so the function returns a value on every
    // path. There detail goes before previous.
    case GroupEvent::Kind::Renamed:
      break;
  }
  return protocol::ProtocolEvent(
      ev::GroupRenamed{std::move(e.group_id), std::move(e.detail), std::move(e.previous), std::move(e.by)});
}

}  // namespace kestrane::groups
