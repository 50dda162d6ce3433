/*
 * Builds the acknowledgement for a received message and finds it a way back. Routing tries the
 * arrival transport first, then the mesh if there is no suitable direct route, then a general
 * send; one that nothing took is held by the core. The routing functions work on a context of
 * references and a callback bound to the core, so a context must not outlive the core that made
 * it.
 */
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

std::expected<core::Message, ProtocolError> build_delivery_ack(const AckRoutingContext& ctx,
                                                               const core::Message& received, TransportType arrived_on) {
  auto sender = core::UserId::parse(ctx.local_user_id);
  if (!sender) return std::unexpected(ProtocolError(std::move(sender.error())));
  auto app_id = core::AppId::parse(ctx.config.app_id);
  if (!app_id) return std::unexpected(ProtocolError(std::move(app_id.error())));
  // A configured TTL of 0 is replaced by 8.
  const std::uint8_t ttl = ctx.config.initial_ttl == 0 ? 8 : ctx.config.initial_ttl;
  core::MessageBuilder b(std::move(*sender), received.sender, std::move(*app_id));
  // requires_ack is false so that an acknowledgement does not ask for one in turn. The metadata
  // names the original message, its hop count as decimal text and the transport it arrived on.
  b.content("")
      .content_type(core::ContentType::Text)
      .priority(core::MessagePriority::Low)
      .requires_ack(false)
      .ttl(ttl)
      .metadata(kAckFor, core::display_message_id(received.id))
      .metadata(kAckHopCount, std::to_string(received.hop_count))
      .metadata(kAckTransport, routing_transport_name(arrived_on));
  return std::move(b).build(ctx.env);
}

bool route_ack(const AckRoutingContext& ctx, const core::Message& ack, TransportType inbound) {
  const std::string to = ack.recipient.as_str();
  TransportSender& sender = ctx.sender;
  if (sender.can_answer_via(inbound, to) && sender.send_via(ack, inbound)) return true;
  KLOG_DEBUG(kAckRoutingRelayTarget, "Inbound transport cannot answer this sender; looking for another route", {"ack_to", to},
             {"inbound_transport", routing_transport_name(inbound)});

  const bool reachable = peer_directly_reachable(ctx, to);
  // For a message that came over BLE or WiFi Direct, a reachable peer is not enough; a direct link
  // must exist too. With inbound BLE, a reachable peer and no such link, this is false, so the
  // mesh gets a copy and the general send is still tried.
  const bool direct =
      reachable && (!is_mesh_link(inbound) || sender.direct_link_transport(to).has_value());
  std::uint32_t handed = 0;
  if (!direct) {
    handed = ctx.hand_to_neighbors(ack);
    if (handed > 0) {
      KLOG_DEBUG(kAckRoutingRelayTarget, "Handed the acknowledgement to the mesh", {"ack_to", to},
                 {"handed_to_mesh", std::to_string(handed)});
      // For a peer that may be reachable the mesh copy does not end the search, so the
      // acknowledgement can go out twice.
      if (!reachable) return true;
    }
  }
  if (sender.send(ack)) return true;
  // A failed send still counts as routed when at least one neighbour took a copy; otherwise the
  // caller would hold it as well.
  return handed > 0;
}

bool peer_directly_reachable(const AckRoutingContext& ctx, const std::string& peer) {
  const std::uint64_t now_ns = ctx.env.monotonic_ns();
  for (TransportType kind : ctx.sender.available_carrier_kinds()) {
    const std::optional<peers::ReachabilityRecord> r = ctx.reachability.fresh_record(peer, kind, now_ns);
    // No fresh record counts as possibly reachable. Only a fresh record that says the peer is not
    // present rules a carrier out.
    if (!r || r->present) return true;
  }
  return ctx.sender.direct_link_transport(peer).has_value();
}

AckRoutingContext ProtocolCore::ack_routing_context() {
  return AckRoutingContext{local_user_id_, config_, *env_, *sender_, peers_.reachability(),
                           [this](const core::Message& m) { return hand_to_neighbors(m); }};
}

std::expected<void, ProtocolError> ProtocolCore::send_delivery_ack(const core::Message& received,
                                                                   TransportType arrived_on) {
  const AckRoutingContext ctx = ack_routing_context();
  auto ack = build_delivery_ack(ctx, received, arrived_on);
  // Only a failed build is reported as an error. Finding no route is a success for the caller,
  // because the acknowledgement is held below.
  if (!ack) return std::unexpected(std::move(ack.error()));
  if (route_ack(ctx, *ack, arrived_on)) return {};
  KLOG_DEBUG(kAckRoutingRelayTarget, "No route back for a delivery acknowledgement; holding it for the next carrier edge",
             {"ack_to", ack->recipient.as_str()});
  hold_unrouted_ack(std::move(*ack), arrived_on, env_->monotonic_ns());
  return {};
}

}  // namespace kestrane::protocol
