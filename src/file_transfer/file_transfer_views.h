#pragma once

// The views of the core the file-transfer module takes when it is made:
// sending and the outbox for chunk messages, peer facts and capabilities
// for a send's checks, sessions and the inbound road for sealed chunks,
// events, storage (MLS and the transfer records), links for the carrier a
// transfer takes, the media descriptors and the data layer's port.

namespace kestrane::protocol {
class CapabilitiesView;
class EventsView;
class InboundView;
class LinksView;
class MediaDescriptors;
class ModuleContext;
class OutboxView;
class PeerFactsView;
class PortsView;
class SendingView;
class SessionsView;
class StorageView;
}  // namespace kestrane::protocol

namespace kestrane::file_transfer {

struct FileTransferViews {
  protocol::SendingView& sending;
  protocol::OutboxView& outbox;
  protocol::PeerFactsView& peer_facts;
  protocol::CapabilitiesView& capabilities;
  protocol::SessionsView& sessions;
  protocol::InboundView& inbound;
  protocol::EventsView& events;
  protocol::StorageView& storage;
  protocol::LinksView& links;
  protocol::MediaDescriptors& media;
  protocol::PortsView& ports;

  static FileTransferViews from(protocol::ModuleContext& context);
};

}  // namespace kestrane::file_transfer
