#pragma once

// Store-carry-forward over the mesh links, as one module of the core: frames
// addressed to others are admitted and queued, carried on to the best onward
// neighbours each tick, and held in custody when nobody took them in time;
// messages no carrier reaches are handed to neighbours; custody receipts go
// to depositors and are recorded from custodians.
//
// The module owns the relay state (queue, budgets, seen cache, role and
// counters), the frames held in custody, and the custodians known to hold
// what this device sent. The rules over them live beside it, one file each:
// admission (relay_admission.cpp), the forwarding pass (relay_forwarding.cpp),
// the hand-off to neighbours (neighbor_handoff.cpp), deposit and receipts
// (custodian.cpp), and restore, expiry, redelivery and erasure
// (custody_upkeep.cpp). The composer makes it over the views it takes
// (`RelayViews`); the core calls it through the module interface and the
// mesh carrier port, and the C layer reads its statistics and erases custody
// on it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/env.h"
#include "core/message.h"
#include "persistence/read_gate.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module.h"
#include "protocol_api/ports/mesh_carrier.h"
#include "relay/custody_holders.h"
#include "relay/custody_store.h"
#include "relay/relay_views.h"
#include "relay/return_roads.h"
#include "router/mesh_relay_state.h"

namespace kestrane::relay {

class RelayModule final : public protocol::Module, public protocol::MeshCarrier {
 public:
  // The mesh tunables, the custody limits and the configured user id (the
  // ordering text of fan-out choices) are read once, here; `config` is the
  // core's own and outlives the module.
  RelayModule(std::shared_ptr<base::Env> env, const protocol::ProtocolConfig& config, RelayViews views);

  std::string_view name() const override { return "relay"; }
  std::span<const protocol::MarkerClaim> markers() const override;
  // A custody receipt from a custodian of something this device sent.
  protocol::DispatchOutcome receive(const protocol::Inbound& inbound) override;
  // A neighbour that shows itself is offered the frames held for others.
  void peer_edge(protocol::PeerEdge edge, const std::string& peer) override;
  protocol::MeshCarrier* mesh_carrier() override { return this; }

  // --- What the core asks (protocol_api/ports/mesh_carrier.h).
  void admit(const core::Message& frame, core::TransportType arrival,
             const std::optional<std::string>& transport_peer) override;
  std::uint64_t hand_to_neighbors(const core::Message& message) override;
  void carry() override;
  void refresh_role() override;
  bool is_relay() const override { return relay_.is_relay(); }
  void forget_neighbor(const std::string& peer) override { relay_.forget_peer_budget(peer); }
  void restore_held(persistence::DeleteBudget& share) override;

  // --- The host's.
  // Empties custody in memory whatever happens; reports the first storage failure.
  std::expected<void, protocol::ProtocolError> erase_custody();
  router::MeshRelayStats mesh_relay_stats() const { return relay_.stats(); }
  CustodyStats custody_stats() const { return custody_.stats(); }

  // --- The steps of the rules above.
  // Moves the due frames of the relay queue on, or into custody.
  void forward_queued_frames(std::uint64_t now_ns);
  // An overdue relay-queue entry: held, absorbed or refused (counted and
  // logged); a returned redelivery copy is released instead.
  void deposit_into_custody(router::RelayQueueEntry entry);
  // A depositor records the receipt of a custodian (the admitted sender).
  void record_custody_receipt(const std::string& custodian, std::string_view body, std::uint64_t receipt_timestamp_ms);
  // Refills custody from the records a previous run left; never fails.
  // Without a budget nothing unusable is deleted.
  void restore_custody_records(persistence::DeleteBudget* delete_budget);
  // Removes the frames held longer than the hold.
  void expire_custody(std::int64_t now_ms);
  // Queues copies of held frames toward a neighbour that just came within reach.
  void queue_custody_redeliveries(const std::string& neighbor);
  // A redelivery copy that forwarding sent reached the recipient itself: the
  // frame is no longer held. (One handed to another neighbour, or dropped, is
  // the store's: CustodyStore::custody_handed_on, release_custody_redelivery.)
  void custody_redelivered(const core::MessageId& id);
  // The forward delay in ms for a frame (its seen key) at mesh degree `degree`.
  std::uint64_t relay_forward_delay_ms(const std::string& seen_key, std::size_t degree) const;

  // --- The tables.
  router::MeshRelayState& relay_state() { return relay_; }
  CustodyStore& custody() { return custody_; }
  CustodyHolders& custody_holders() { return holders_; }
  ReturnRoads& return_roads() { return return_roads_; }

 private:
  void send_custody_receipt(const std::string& depositor, const core::MessageId& held);
  // A frame this device carries, its neighbour's budget paid for: the road
  // it came by is kept, or the acknowledgement it is; a later hand-off of a
  // frame already acknowledged is answered on its road.
  void note_return_road(const core::Message& candidate, const std::string& peer, std::uint64_t now_ns);
  // Another copy of a frame this device has, which nobody paid for: its
  // neighbour joins a road already kept, and is answered as above.
  void follow_return_road(const core::Message& candidate, const std::optional<std::string>& peer,
                          std::uint64_t now_ns);
  void hand_back_kept_ack(const core::Message& candidate, const std::string& peer, std::uint64_t now_ns);

  std::shared_ptr<base::Env> env_;
  const protocol::ProtocolConfig& config_;
  RelayViews views_;
  CustodyStore custody_;
  CustodyHolders holders_;
  router::MeshRelayState relay_;
  ReturnRoads return_roads_;
  // When held frames were last checked for expiry (monotonic).
  std::uint64_t custody_sweep_at_ns_ = 0;
};

}  // namespace kestrane::relay
