#pragma once

// The role views a module takes: each a small concrete object over the
// owners it speaks for (sending, the outbox, the queue for sessions, peer
// facts, capabilities, sessions, the inbound road, events, storage, links,
// the media descriptors and the ports modules offer), with the Env and the
// configuration. The core builds one context over its owners and outlives
// every module; a module takes the views it uses when it is made, so its
// constructor shows what it depends on. Concrete on purpose: the views are
// built over the real owners, with fakes only at the transports and the
// Env, so a module's tests build them without a core
// (tests/protocol/owner_kit.h). Everything here runs under the handle's
// inner lock, as the module call does.

#include <functional>
#include <memory>
#include <vector>

#include "base/env.h"
#include "peers/peer_directory.h"
#include "protocol/capabilities_view.h"
#include "protocol/events_view.h"
#include "protocol/inbound_view.h"
#include "protocol/links_view.h"
#include "protocol/media_descriptors.h"
#include "protocol/outbox_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/ports_view.h"
#include "protocol/sending_view.h"
#include "protocol/session_queue_view.h"
#include "protocol/sessions_view.h"
#include "protocol/storage_view.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/module.h"
#include "protocol_api/ports/transport_sender.h"
#include "protocol_api/transport/transport_registry.h"

namespace kestrane::delivery {
class SendRoad;
}  // namespace kestrane::delivery

namespace kestrane::protocol {

class EventRoad;
class InboundRoad;
class Installation;
class ModuleRegistry;
class PeerEdges;
class SeenSet;
class SharedStateCell;

class ModuleContext {
 public:
  // The owners the views speak for; each outlives the context.
  struct Owners {
    base::Env& env;
    const ProtocolConfig& config;
    Installation& installation;
    SharedStateCell& shared;
    peers::PeerDirectory& peers;
    EventRoad& events;
    delivery::SendRoad& send_road;
    InboundRoad& inbound;
    PeerEdges& edges;
    const ModuleRegistry& modules;
    TransportRegistry& transports;
    TransportSender& sender;
    SeenSet& seen;
    MediaDescriptors& media;
  };

  explicit ModuleContext(Owners owners)
      : env_(owners.env), config_(owners.config), media_(owners.media),
        sending_(owners.env, owners.config, owners.send_road, owners.installation, owners.peers, owners.modules,
                 owners.shared),
        outbox_(owners.send_road), session_queue_(owners.send_road),
        peer_facts_(owners.env, owners.peers, owners.installation),
        capabilities_(owners.config, owners.peers, owners.installation, owners.modules),
        sessions_(owners.config, owners.modules), inbound_(owners.inbound, owners.seen, owners.events),
        events_(owners.events, owners.edges), storage_(owners.installation),
        links_(owners.transports, owners.sender), ports_(owners.modules) {}
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

  base::Env& env() const { return env_; }
  const ProtocolConfig& config() const { return config_; }

  SendingView& sending() const { return sending_; }
  OutboxView& outbox() const { return outbox_; }
  SessionQueueView& session_queue() const { return session_queue_; }
  PeerFactsView& peer_facts() const { return peer_facts_; }
  CapabilitiesView& capabilities() const { return capabilities_; }
  SessionsView& sessions() const { return sessions_; }
  InboundView& inbound() const { return inbound_; }
  EventsView& events() const { return events_; }
  StorageView& storage() const { return storage_; }
  LinksView& links() const { return links_; }
  // The live and restored media-transfer descriptors, with their stored mirror.
  MediaDescriptors& media() const { return media_; }
  PortsView& ports() const { return ports_; }

 private:
  base::Env& env_;
  const ProtocolConfig& config_;
  MediaDescriptors& media_;
  // The views hold only references to the owners, so a const context hands
  // them out as they are.
  mutable SendingView sending_;
  mutable OutboxView outbox_;
  mutable SessionQueueView session_queue_;
  mutable PeerFactsView peer_facts_;
  mutable CapabilitiesView capabilities_;
  mutable SessionsView sessions_;
  mutable InboundView inbound_;
  mutable EventsView events_;
  mutable StorageView storage_;
  mutable LinksView links_;
  mutable PortsView ports_;
};

// Builds the modules over the views of the context they will be registered
// with, in registration order.
using ModuleMaker = std::function<std::vector<std::shared_ptr<Module>>(ModuleContext& context)>;

}  // namespace kestrane::protocol
