/*
 * Builds the owners of one core in a single constructor and wires them to each other by reference.
 * Members are constructed in the order the header declares them, whatever the order of the
 * initialiser list, so moving a declaration can hand an owner something not yet built. The
 * constructor body then shares the handover ledger and binds the send road to its surroundings and
 * to the modules. The registry is filled afterwards by register_modules.
 */
#include "protocol/core_parts.h"

#include "persistence/single_value_records.h"
#include "protocol/control_dispatch.h"
#include "protocol/send_surroundings.h"

namespace kestrane::protocol {

CoreParts::CoreParts(ProtocolConfig c, std::shared_ptr<base::Env> e, ComponentFactory& factory)
    : config(std::move(c)),
      env(std::move(e)),
      transports(factory.make_router(config.dors)),
      sender(factory.make_transport_sender(transports)),
      seen(*env, factory.make_deduplicator(config.reliability.dedup)),
      installation(*env, config.user_id),
      peers(config.user_id),
      messages(core::MessageFactory::Config{config.user_id, config.app_id, config.initial_ttl}, env,
               // The parts outlive the factory; copies of the factory stay in them.
               [this](std::uint64_t clock, core::LamportWrite write) {
                 // Reaches installation through the captured this, so installation is declared
                 // before messages and the parts must stay at one address; the deleted copy
                 // operations see to that.
                 return persistence::store_lamport_clock(installation.persist_context(), clock, write);
               }),
      send_road(*env, delivery::SendRoad::RoadLinks{transports, *sender, seen.filter(), messages, peers, config},
                factory.make_ack_manager(config.ack.default_timeout_ms, config.ack.max_pending_acks),
                factory.make_retry_queue(config.retry)),
      media(*env, config, installation),
      inbound(InboundRoad::InboundLinks{*env, config, installation, peers, events, *shared, seen, send_road, modules,
                                 messages}),
      edges(PeerEdges::EdgeLinks{*env, installation, peers, events, send_road, inbound, transports, modules}),
      carriers(send_road),
      tunables(*env, config, send_road, seen),
      telemetry(TelemetryHookup::TelemetryLinks{*env, *shared, transports, events, modules, installation, send_road, seen,
                                       peers}),
      context(ModuleContext::Owners{*env, config, installation, *shared, peers, events, send_road, inbound, edges,
                                    modules, transports, *sender, seen, media}),
      owners{*env,   config,  context,   modules,    send_road,   inbound, edges, peers,      events,
             *shared, handover, transports, carriers, installation, seen,    media, tunables, telemetry,
             messages} {
  // The same ledger object that events was built with, so both work on one record.
  shared->lock_or_recover()->handover = handover;
  send_road.bind(send_surroundings(SendRoadNeighbours{events, *shared, installation, peers, modules}));
  send_road.bind_modules(modules);
  send_road.set_resend_throttled(config.retry.pacing_enabled);
}

std::expected<void, ProtocolError> CoreParts::register_modules(std::vector<std::shared_ptr<Module>> given) {
  // Added first, so a given module that claims the same marker is the one refused.
  if (auto r = modules.add(std::make_shared<CoreControlRoutes>()); !r) return std::unexpected(std::move(r.error()));
  for (auto& module : given)
    if (auto r = modules.add(std::move(module)); !r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<RunState, ProtocolError> CoreParts::run_state() const {
  auto g = shared->lock();
  if (!g) return std::unexpected(std::move(g.error()));
  // Copies the state out while g holds the lock; it may have changed by the time the caller looks
  // at it.
  return (*g)->run_state;
}

}  // namespace kestrane::protocol
