#pragma once

// The group port over the groups module's views: control frames go to the
// send road at high priority (or, while the call holds its MLS writes, wait
// for them in `held`: see GroupsModule::with_membership), group events
// become protocol events.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/transport_type.h"
#include "groups/group_port.h"
#include "groups/group_relay_ports.h"
#include "groups/groups_views.h"
#include "mls/group_change.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::groups {

class CoreGroupPort final : public GroupPort {
 public:
  // Without a relay road a group that is gone has nothing more to clear.
  explicit CoreGroupPort(const GroupsViews& views, GroupRelayRoad* relay_road = nullptr,
                         std::vector<mls::OutboundFrame>* held = nullptr)
      : views_(views), relay_road_(relay_road), held_(held) {}

  std::expected<void, std::string> send_group_control(const std::string& recipient, std::string content) override;
  // The content the recipient's links can carry now (group_content_limit over
  // the carriers that reach it): a Welcome above it could never reach the invitee.
  std::optional<std::size_t> max_content_bytes(const std::string& recipient) override;
  bool seals_group_frames() override;
  void emit_control_dropped(const std::string& group_id, const std::string& sender, std::string_view control,
                            std::string_view reason) override;
  void emit(GroupEvent event) override;
  void emit_unauthorized_change(UnauthorizedChange change) override;
  void emit_unproven_leaf(const std::string& subject, std::string message) override;
  MemberVersions member_versions(const std::string& peer) override;
  void attest_member_versions(const std::string& member, const MemberVersions& versions) override;
  std::expected<void, std::string> send_fresh_key_package(const std::string& peer) override;
  void group_gone(const std::string& group_id, const std::string& reason) override;
  bool own_clock_runs_ahead_of(std::span<const std::string> members) override;
  void give_up_group_sends(const std::string& group_id, std::string_view reason) override;

 private:
  GroupsViews views_;
  GroupRelayRoad* relay_road_;
  std::vector<mls::OutboundFrame>* held_;
};

// The largest control content that reaches a member over the carriers
// available now. The Nostr relay takes 64 KiB frames, and a frame travels
// there sealed and base64-encoded inside a signed event, with padding: a
// Nostr-only link carries 32 KiB of content. Any other link (or none yet: the
// frame waits for one) takes the inbound frame limit.
inline constexpr std::size_t kGroupNostrContentBytes = 32 * 1024;
std::size_t group_content_limit(std::span<const core::TransportType> carriers);

// The protocol event a group event is told to the host as.
protocol::ProtocolEvent group_protocol_event(GroupEvent event);

}  // namespace kestrane::groups
