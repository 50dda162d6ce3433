#pragma once

// What the send road needs from above it, over the owners one core
// composes: the host-event road (three ways of treating a poisoned
// shared-state lock), the run state, the install's stores, whether MLS is
// up, and the signing of control messages and acknowledgements.

#include "delivery/send_road.h"
#include "peers/peer_directory.h"
#include "protocol/event_road.h"
#include "protocol/installation.h"
#include "protocol/shared_state.h"
#include "protocol_api/module_registry.h"

namespace kestrane::protocol {

struct SendRoadNeighbours {
  EventRoad& events;
  SharedStateCell& shared;
  const Installation& installation;
  const peers::PeerDirectory& peers;
  const ModuleRegistry& modules;
};

// The owners outlive the road the result is bound to.
delivery::SendRoad::Surroundings send_surroundings(SendRoadNeighbours around);

}  // namespace kestrane::protocol
