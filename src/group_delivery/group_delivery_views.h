#pragma once

// The views of the core the group delivery module takes when it is made,
// with the configuration: sending for relay frames, links for the relay's
// availability, peer facts for the local user, and events.

namespace kestrane::protocol {
class EventsView;
class LinksView;
class ModuleContext;
class PeerFactsView;
class SendingView;
struct ProtocolConfig;
}  // namespace kestrane::protocol

namespace kestrane::group_delivery {

struct GroupDeliveryViews {
  const protocol::ProtocolConfig& config;
  protocol::SendingView& sending;
  protocol::LinksView& links;
  protocol::PeerFactsView& peer_facts;
  protocol::EventsView& events;

  static GroupDeliveryViews from(protocol::ModuleContext& context);
};

}  // namespace kestrane::group_delivery
