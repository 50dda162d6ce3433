#pragma once

// What the core's tick, receive loop and launch, and the send road, ask of
// the one that carries frames for others over the mesh links: frames
// addressed to someone else, messages no carrier reaches, the relay queue's
// forwarding pass, the relay role and the frames held in custody. The relay
// module implements it; the core finds it through Module::mesh_carrier.
// Without one nothing is carried: received frames for others are dropped
// and no message is handed to neighbours.
//
// Each call runs under the handle's inner lock.

#include <cstdint>
#include <optional>
#include <string>

#include "core/message.h"
#include "core/transport_type.h"

namespace kestrane::persistence {
struct DeleteBudget;
}  // namespace kestrane::persistence

namespace kestrane::protocol {

class MeshCarrier {
 public:
  virtual ~MeshCarrier() = default;

  // The receive loop's frame addressed to someone else, from the link peer
  // the host named (none when it named nobody); queued to be carried or dropped.
  virtual void admit(const core::Message& frame, core::TransportType arrival,
                     const std::optional<std::string>& transport_peer) = 0;
  // The send road's message whose recipient no carrier reaches: copies go to
  // a few mesh neighbours. How many took one; never fails.
  virtual std::uint64_t hand_to_neighbors(const core::Message& message) = 0;

  // The first step of every tick: due relay frames move on, overdue ones go
  // to custody, and once a minute held frames past their hold expire.
  virtual void carry() = 0;
  // After the tick's maintenance pass: the seen cache drops expired ids and
  // the relay role follows the battery and the neighbours seen lately.
  virtual void refresh_role() = 0;
  virtual bool is_relay() const = 0;
  // The peer left the known peers: its relay admission budget goes with it.
  virtual void forget_neighbor(const std::string& peer) = 0;

  // At launch, in its place among the core's record families: the frames a
  // previous run held come back, unusable records deleted within `share`.
  virtual void restore_held(persistence::DeleteBudget& share) = 0;
};

}  // namespace kestrane::protocol
