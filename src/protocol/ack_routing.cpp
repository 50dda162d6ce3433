#include "protocol/ack_routing.h"

#include <string>

#include "base/log.h"
#include "core/message_builder.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kAckRoutingRelayTarget = "kestrane::protocol::relay";

std::string routing_transport_name(TransportType kind) {
  return std::string(base::json::NamedEnum<TransportType>::kNames[static_cast<std::size_t>(kind)]);
}

bool is_mesh_link(TransportType kind) { return kind == TransportType::Ble || kind == TransportType::WifiDirect; }

}  // namespace

std::expected<core::Message, ProtocolError> build_delivery_ack(ProtocolCore& core, const core::Message& received,
                                                               TransportType arrived_on) {
  auto sender = core::UserId::parse(core.local_user_id());
  if (!sender) return std::unexpected(ProtocolError(std::move(sender.error())));
  auto app_id = core::AppId::parse(core.config().app_id);
  if (!app_id) return std::unexpected(ProtocolError(std::move(app_id.error())));
  const std::uint8_t ttl = core.config().initial_ttl == 0 ? 8 : core.config().initial_ttl;
  core::MessageBuilder b(std::move(*sender), received.sender, std::move(*app_id));
  b.content("")
      .content_type(core::ContentType::Text)
      .priority(core::MessagePriority::Low)
      .requires_ack(false)
      .ttl(ttl)
      .metadata(kAckFor, core::display_message_id(received.id))
      .metadata(kAckHopCount, std::to_string(received.hop_count))
      .metadata(kAckTransport, routing_transport_name(arrived_on));
  return std::move(b).build(core.env());
}

std::expected<void, ProtocolError> send_delivery_ack(ProtocolCore& core, const core::Message& received,
                                                     TransportType arrived_on) {
  auto ack = build_delivery_ack(core, received, arrived_on);
  if (!ack) return std::unexpected(std::move(ack.error()));
  route_ack_or_hold(core, *ack, arrived_on);
  return {};
}

void route_ack_or_hold(ProtocolCore& core, const core::Message& ack, TransportType inbound) {
  if (route_ack(core, ack, inbound)) return;
  KLOG_DEBUG(kAckRoutingRelayTarget, "No route back for a delivery acknowledgement; holding it for the next carrier edge",
             {"ack_to", ack.recipient.as_str()});
  core.hold_unrouted_ack(ack, inbound, core.env().monotonic_ns());
}

bool route_ack(ProtocolCore& core, const core::Message& ack, TransportType inbound) {
  const std::string to = ack.recipient.as_str();
  TransportSender& sender = core.sender();
  if (sender.can_answer_via(inbound, to) && sender.send_via(ack, inbound)) return true;
  KLOG_DEBUG(kAckRoutingRelayTarget, "Inbound transport cannot answer this sender; looking for another route", {"ack_to", to},
             {"inbound_transport", routing_transport_name(inbound)});

  const bool reachable = peer_directly_reachable(core, to);
  const bool direct =
      reachable && (!is_mesh_link(inbound) || sender.direct_link_transport(to).has_value());
  std::uint32_t handed = 0;
  if (!direct) {
    handed = core.services().relay->hand_to_neighbors(ack);
    if (handed > 0) {
      KLOG_DEBUG(kAckRoutingRelayTarget, "Handed the acknowledgement to the mesh", {"ack_to", to},
                 {"handed_to_mesh", std::to_string(handed)});
      if (!reachable) return true;
    }
  }
  if (sender.send(ack)) return true;
  return handed > 0;
}

bool peer_directly_reachable(ProtocolCore& core, const std::string& peer) {
  const std::uint64_t now_ns = core.env().monotonic_ns();
  for (TransportType kind : core.sender().available_carrier_kinds()) {
    const std::optional<ReachabilityRecord> r = core.reachability().fresh_record(peer, kind, now_ns);
    if (!r || r->present) return true;
  }
  return core.sender().direct_link_transport(peer).has_value();
}

}  // namespace kestrane::protocol
