#pragma once

// What the tests and benchmarks set up and look at among the owners the core
// keeps to itself: state no public call reaches. It reads the members
// directly so that no test depends on the core handing its owners out.

#include "protocol/ack_routing.h"
#include "protocol/encryption_capability.h"
#include "protocol/prepared_content.h"
#include "protocol/protocol_core.h"
#include "protocol_api/ports/mesh_carrier.h"
#include "relay/relay_module.h"

namespace kestrane::protocol {

struct ProtocolCoreProbe {
  static delivery::HeldAcks& held_acks(ProtocolCore& core) { return core.send_road_.held_acks(); }
  static delivery::HandoffCooldowns& handoffs(ProtocolCore& core) { return core.send_road_.handoffs(); }
  static delivery::Outbox& outbox(ProtocolCore& core) { return core.send_road_.outbox(); }
  static peers::PeerDirectory& peers(ProtocolCore& core) { return core.peers_; }
  static const peers::PeerDirectory& peers(const ProtocolCore& core) { return core.peers_; }
  static peers::PeerReachability& reachability(ProtocolCore& core) { return core.peers_.reachability(); }
  static MediaDescriptorTable& media_descriptors(ProtocolCore& core) { return core.media_descriptors_; }
  static AckTracker& acks(ProtocolCore& core) { return core.send_road_.acks(); }
  static RetrySchedule& retries(ProtocolCore& core) { return core.send_road_.retries(); }
  static DuplicateFilter& dedup(ProtocolCore& core) { return *core.dedup_; }
  static DecryptionQueue& pending_decrypt_queue(ProtocolCore& core) { return core.pending_decrypt_queue_; }
  static delivery::PendingSessionQueue& pending_session_queues(ProtocolCore& core) { return core.send_road_.pending_sessions(); }
  static const delivery::PendingSessionQueue& pending_session_queues(const ProtocolCore& core) {
    return core.send_road_.pending_sessions();
  }
  // The steps of the host's send road, one at a time.
  static std::expected<PreparedContent, ProtocolError> send_prepared_message(ProtocolCore& core,
                                                                             const PreparedRequest& request) {
    return core.send_prepared_message(request);
  }
  static std::expected<MessageId, ProtocolError> send_via_direct_link(ProtocolCore& core, const core::Message& m) {
    return core.send_via_direct_link(m, m.content);
  }
  static std::expected<MessageId, ProtocolError> send_via_forced_transport(ProtocolCore& core, const core::Message& m,
                                                                           TransportType kind) {
    return core.send_via_forced_transport(m, m.content, kind);
  }
  // The hooks the core runs, for checking what was installed.
  static core::MessageFactory& messages(ProtocolCore& core) { return core.messages_; }
  // Receive and peers: the contexts the core hands its procedures.
  static CapabilityRecordContext capability_records(ProtocolCore& core) { return core.capability_records(); }
  static DispatchOutcome dispatch_control_message(ProtocolCore& core, const core::Message& message,
                                                  std::uint8_t transport_code) {
    return core.dispatch_control_message(message, transport_code);
  }
  // The pending-decryption steps the core runs at blocking and at start-up.
  static std::size_t purge_pending_decrypt_for_peer(ProtocolCore& core, const std::string& peer) {
    return core.purge_pending_decrypt_for_peer(peer);
  }
  static void restore_pending_decrypt_entries(ProtocolCore& core, std::uint64_t& launch_counter) {
    core.restore_pending_decrypt_entries(launch_counter);
  }
  static AckRoutingContext ack_routing_context(ProtocolCore& core) { return core.ack_routing_context(); }
  // The relay module the core carries frames with (the fixture registers one).
  static relay::RelayModule& relay_module(ProtocolCore& core) {
    return *static_cast<relay::RelayModule*>(core.modules_.mesh_carrier());
  }
  static router::MeshRelayState& relay(ProtocolCore& core) { return relay_module(core).relay_state(); }
  static relay::CustodyStore& custody(ProtocolCore& core) { return relay_module(core).custody(); }
  static relay::CustodyHolders& custody_holders(ProtocolCore& core) { return relay_module(core).custody_holders(); }
  static void forward_queued_frames(ProtocolCore& core, std::uint64_t now_ns) {
    relay_module(core).forward_queued_frames(now_ns, core.module_context_);
  }
  static void deposit_into_custody(ProtocolCore& core, router::RelayQueueEntry entry) {
    relay_module(core).deposit_into_custody(std::move(entry), core.module_context_);
  }
};

}  // namespace kestrane::protocol
