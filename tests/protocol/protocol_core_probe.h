#pragma once

// What the tests set up and look at among the owners the core keeps to
// itself: state no public call reaches yet.

#include "protocol/custodian.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {

struct ProtocolCoreProbe {
  static GroupRelayTable& groups(ProtocolCore& core) { return core.groups_; }
  static HeldAcks& held_acks(ProtocolCore& core) { return core.held_acks_; }
  static HandoffCooldowns& handoffs(ProtocolCore& core) { return core.handoffs_; }
  // The core's own relay and custody steps.
  static void forward_queued_frames(ProtocolCore& core, std::uint64_t now_ns) { core.forward_queued_frames(now_ns); }
  static CustodyContext custody_context(ProtocolCore& core) { return core.custody_context(); }
  static void deposit_into_custody(ProtocolCore& core, router::RelayQueueEntry entry) {
    core.deposit_into_custody(std::move(entry));
  }
};

}  // namespace kestrane::protocol
