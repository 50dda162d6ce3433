#pragma once

// The owners one core composes, built from its configuration and wired to
// each other: what the send road sends through and reports to, the role
// views the modules take (the ModuleContext) and the record the C layer calls
// (CoreOwners). There is no lifecycle, tick or receive loop here: the core
// (protocol_core.h) runs those over one set of parts, and a test may hold a
// set of parts with no core around it.

#include <expected>
#include <memory>
#include <vector>

#include "base/env.h"
#include "core/message_factory.h"
#include "delivery/send_road.h"
#include "peers/peer_directory.h"
#include "protocol/carrier_reports.h"
#include "protocol/core_owners.h"
#include "protocol/event_road.h"
#include "protocol/handover_ledger.h"
#include "protocol/inbound_road.h"
#include "protocol/installation.h"
#include "protocol/media_descriptors.h"
#include "protocol/module_context.h"
#include "protocol/peer_edges.h"
#include "protocol/seen_set.h"
#include "protocol/shared_state.h"
#include "protocol/telemetry_hookup.h"
#include "protocol/tunable_updates.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/ports/component_factory.h"
#include "protocol_api/ports/transport_sender.h"
#include "protocol_api/transport/transport_registry.h"

namespace kestrane::protocol {

struct CoreParts {
  // The record is taken as given (the core validates it first).
  CoreParts(ProtocolConfig config, std::shared_ptr<base::Env> env, ComponentFactory& factory);
  CoreParts(const CoreParts&) = delete;
  CoreParts& operator=(const CoreParts&) = delete;

  // Registers the core's own routes, then `given` in order (module_registry.h),
  // and tells every module it was registered. A marker or content type
  // claimed twice fails it, with the modules before the failing one kept.
  std::expected<void, ProtocolError> register_modules(std::vector<std::shared_ptr<Module>> given);

  // The run state, or the shared-state lock's error.
  std::expected<RunState, ProtocolError> run_state() const;

  ProtocolConfig config;
  std::shared_ptr<base::Env> env;
  TransportRegistry transports;
  std::unique_ptr<TransportSender> sender;
  SeenSet seen;
  std::shared_ptr<SharedStateCell> shared = std::make_shared<SharedStateCell>();
  std::shared_ptr<HandoverLedger> handover = std::make_shared<HandoverLedger>();
  EventRoad events{shared, handover};
  Installation installation;
  peers::PeerDirectory peers;
  core::MessageFactory messages;
  ModuleRegistry modules;
  delivery::SendRoad send_road;
  MediaDescriptors media;
  InboundRoad inbound;
  PeerEdges edges;
  CarrierReports carriers;
  Tunables tunables;
  TelemetryHookup telemetry;
  ModuleContext context;
  CoreOwners owners;
};

}  // namespace kestrane::protocol
