#pragma once

// The owners one core composes, by reference, for the composer and the C
// layer that calls them for the host (the send road for messaging and the
// host's verdicts, the peer edges for the link reports and blocking, the
// tunables, telemetry, the transports, ...). Modules never see it: they take
// the role views the ModuleContext hands out when they are made.
//
// The core builds it once and outlives every holder of it; every call on an
// owner runs under the handle's inner lock.

#include <memory>

namespace kestrane::base {
class Env;
}  // namespace kestrane::base

namespace kestrane::core {
class MessageFactory;
}  // namespace kestrane::core

namespace kestrane::delivery {
class SendRoad;
}  // namespace kestrane::delivery

namespace kestrane::peers {
class PeerDirectory;
}  // namespace kestrane::peers

namespace kestrane::protocol {

class CarrierReports;
class EventRoad;
class HandoverLedger;
class InboundRoad;
class Installation;
class MediaDescriptors;
class ModuleContext;
class ModuleRegistry;
class PeerEdges;
class SeenSet;
class SharedStateCell;
class TelemetryHookup;
class TransportRegistry;
class Tunables;
struct ProtocolConfig;

struct CoreOwners {
  base::Env& env;
  const ProtocolConfig& config;
  ModuleContext& context;
  const ModuleRegistry& modules;
  delivery::SendRoad& send_road;
  InboundRoad& inbound;
  PeerEdges& edges;
  peers::PeerDirectory& peers;
  EventRoad& events;
  SharedStateCell& shared;
  // What the host must still be handed; shared with the host-event road.
  std::shared_ptr<HandoverLedger> handover;
  TransportRegistry& transports;
  CarrierReports& carriers;
  Installation& installation;
  SeenSet& seen;
  MediaDescriptors& media;
  Tunables& tunables;
  TelemetryHookup& telemetry;
  core::MessageFactory& messages;
};

}  // namespace kestrane::protocol
