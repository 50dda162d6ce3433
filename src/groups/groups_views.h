#pragma once

// The views of the core the groups module takes when it is made, with the
// configuration: sending for group frames and deferred acknowledgements,
// the outbox for the sends of a group the local user was removed from,
// peer facts and capabilities for what members read, sessions for key
// packages, the inbound road's seen set, events, storage (MLS), links for
// what reaches a member, and the ports (the owner of group spaces).

namespace kestrane::protocol {
class CapabilitiesView;
class EventsView;
class InboundView;
class LinksView;
class ModuleContext;
class OutboxView;
class PeerFactsView;
class PortsView;
class SendingView;
class SessionsView;
class StorageView;
struct ProtocolConfig;
}  // namespace kestrane::protocol

namespace kestrane::groups {

struct GroupsViews {
  const protocol::ProtocolConfig& config;
  protocol::SendingView& sending;
  protocol::OutboxView& outbox;
  protocol::PeerFactsView& peer_facts;
  protocol::CapabilitiesView& capabilities;
  protocol::SessionsView& sessions;
  protocol::InboundView& inbound;
  protocol::EventsView& events;
  protocol::StorageView& storage;
  protocol::LinksView& links;
  protocol::PortsView& ports;

  static GroupsViews from(protocol::ModuleContext& context);
};

}  // namespace kestrane::groups
