#pragma once

// Acknowledgements that found no route back when they were made, held until
// a carrier comes up.

#include <cstdint>
#include <deque>

#include "core/message.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::delivery {

struct HeldAck {
  core::Message ack;
  core::TransportType inbound{};
  std::uint64_t first_held_ns = 0;  // monotonic
};

inline constexpr std::size_t kHeldAckCapacity = 500;
// Held longer than this, an acknowledgement is given up.
inline constexpr std::uint64_t kHeldAckMaxAgeNs = 600ull * 1'000'000'000ull;

// A newer acknowledgement replaces a held one for the same recipient and the
// same acknowledged id (two without an id count as the same).
bool ack_superseded_by(const core::Message& held, const core::Message& newer);

class HeldAcks {
 public:
  // Holds the acknowledgement in place of any it supersedes (at most 500,
  // the oldest dropped); true when the oldest had to go.
  bool hold_unrouted_ack(core::Message ack, core::TransportType inbound, std::uint64_t first_held_ns);
  // Every held acknowledgement, oldest first; none are held afterwards.
  std::deque<HeldAck> take_all();
  const std::deque<HeldAck>& held_acks() const { return held_acks_; }

 private:
  std::deque<HeldAck> held_acks_;
};

}  // namespace kestrane::delivery
