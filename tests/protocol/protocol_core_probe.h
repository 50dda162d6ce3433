#pragma once

// What the tests set up and look at among the owners the core keeps to
// itself: state no public call reaches yet.

#include "protocol/protocol_core.h"

namespace kestrane::protocol {

struct ProtocolCoreProbe {
  static GroupRelayTable& groups(ProtocolCore& core) { return core.groups_; }
  static HeldAcks& held_acks(ProtocolCore& core) { return core.held_acks_; }
  static HandoffCooldowns& handoffs(ProtocolCore& core) { return core.handoffs_; }
  static CoreServices& services(ProtocolCore& core) { return core.services_; }
};

}  // namespace kestrane::protocol
