// Delivery acknowledgements on their way back: built for a received message
// and signed, and sent over the transport it came in on, a direct route or
// the mesh, or held until the next carrier edge.

#include "delivery/ack_routing.h"

#include <optional>
#include <string>

#include "base/log.h"
#include "core/message_builder.h"
#include "delivery/send_road.h"
#include "protocol_api/message/session_acknowledgements.h"

namespace kestrane::delivery {
namespace {

constexpr const char* kAckRoutingRelayTarget = "kestrane::protocol::relay";
const std::string kAckBySession(protocol::kAckBySessionKey);
const std::string kAckTag(protocol::kAckTagKey);

std::string routing_transport_name(TransportType kind) {
  return std::string(base::json::NamedEnum<TransportType>::kNames[static_cast<std::size_t>(kind)]);
}

bool is_mesh_link(TransportType kind) { return kind == TransportType::Ble || kind == TransportType::WifiDirect; }

// Relays check an acknowledgement by its signature alone, and a session's
// tag is none to them: one that goes to the mesh is signed under the
// identity instead (the tag stays on what goes straight back); nothing
// when it carries no tag (or cannot be signed).
std::optional<core::Message> signed_for_relays(const core::Message& ack, const SendRoad::Surroundings& around) {
  if (!ack.metadata.contains(kAckTag) || !around.sign_ack) return std::nullopt;
  core::Message copy = ack;
  copy.metadata.erase(kAckTag);
  if (!around.sign_ack(copy, false)) return std::nullopt;
  return copy;
}

bool answered_by_session(const core::Message& received) {
  if (received.hop_count != 0) return false;
  auto it = received.metadata.find(kAckBySession);
  return it != received.metadata.end() && it->second == protocol::kAckBySessionValue;
}

// The id of `text`: the one held when it has that text, else parsed and held.
template <class Id>
std::expected<Id, ProtocolError> parsed_id(std::optional<Id>& held, const std::string& text) {
  if (held && held->as_str() == text) return *held;
  auto id = Id::parse(text);
  if (!id) return std::unexpected(ProtocolError(std::move(id.error())));
  held = *id;
  return std::move(*id);
}

}  // namespace

std::expected<core::Message, ProtocolError> SendRoad::build_delivery_ack(const core::Message& received,
                                                                         TransportType arrived_on) const {
  auto sender = parsed_id(ack_sender_, links_.peers.local_user_id());
  if (!sender) return std::unexpected(std::move(sender.error()));
  auto app_id = parsed_id(ack_app_id_, links_.config.app_id);
  if (!app_id) return std::unexpected(std::move(app_id.error()));
  const std::uint8_t ttl = links_.config.initial_ttl == 0 ? 8 : links_.config.initial_ttl;
  core::MessageBuilder b(std::move(*sender), received.sender, std::move(*app_id));
  b.content("")
      .content_type(core::ContentType::Text)
      .priority(core::MessagePriority::Low)
      .requires_ack(false)
      .ttl(ttl)
      .metadata(kAckFor, core::display_message_id(received.id))
      .metadata(kAckHopCount, std::to_string(received.hop_count))
      .metadata(kAckTransport, routing_transport_name(arrived_on));
  core::Message ack = std::move(b).build(env_);
  // Signed, so that the sender, and each relay on the way back, can tell it
  // from one written in our name. A message sealed under our session that
  // came straight from its sender, which takes a tag under that session,
  // is answered with the tag instead: as sure a sign to the sender at the
  // cost of a MAC, where a signature and its check cost two curve
  // operations, on an acknowledgement that goes straight back too.
  if (surroundings_.sign_ack)
    if (auto signed_ = surroundings_.sign_ack(ack, answered_by_session(received)); !signed_)
      return std::unexpected(std::move(signed_.error()));
  return ack;
}

bool SendRoad::route_ack(const core::Message& ack, TransportType inbound) {
  const std::string to = ack.recipient.as_str();
  protocol::TransportSender& sender = links_.sender;
  if (sender.can_answer_via(inbound, to) && sender.send_via(ack, inbound)) return true;
  KLOG_DEBUG(kAckRoutingRelayTarget, "Inbound transport cannot answer this sender; looking for another route",
             {"ack_to", to}, {"inbound_transport", routing_transport_name(inbound)});

  const bool reachable = peer_directly_reachable(to);
  const bool direct = reachable && (!is_mesh_link(inbound) || sender.direct_link_transport(to).has_value());
  std::uint32_t handed = 0;
  if (!direct) {
    const std::optional<core::Message> resigned = signed_for_relays(ack, surroundings_);
    handed = hand_to_neighbors(resigned ? *resigned : ack);
    if (handed > 0) {
      KLOG_DEBUG(kAckRoutingRelayTarget, "Handed the acknowledgement to the mesh", {"ack_to", to},
                 {"handed_to_mesh", std::to_string(handed)});
      if (!reachable) return true;
    }
  }
  if (sender.send(ack)) return true;
  return handed > 0;
}

std::expected<void, ProtocolError> SendRoad::send_delivery_ack(const core::Message& received,
                                                               TransportType arrived_on) {
  auto ack = build_delivery_ack(received, arrived_on);
  if (!ack) return std::unexpected(std::move(ack.error()));
  // First back to the neighbour that handed the copy over: the road it came by.
  if (received.transport_peer_id && !received.transport_peer_id->empty() && is_mesh_link(arrived_on) &&
      *received.transport_peer_id != ack->recipient.as_str())
    (void)links_.sender.send_to_link_peer(*received.transport_peer_id, *ack);
  if (route_ack(*ack, arrived_on)) return {};
  KLOG_DEBUG(kAckRoutingRelayTarget,
             "No route back for a delivery acknowledgement; holding it for the next carrier edge",
             {"ack_to", ack->recipient.as_str()});
  hold_unrouted_ack(std::move(*ack), arrived_on, env_.monotonic_ns());
  return {};
}

void SendRoad::hold_unrouted_ack(core::Message ack, TransportType inbound, std::uint64_t held_since_ns) {
  if (held_acks_.hold_unrouted_ack(std::move(ack), inbound, held_since_ns))
    KLOG_WARN(kAckRoutingRelayTarget, "Unrouted acknowledgement queue full; dropped the oldest");
}

}  // namespace kestrane::delivery
