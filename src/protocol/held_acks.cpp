/*
 * Queues acknowledgements in arrival order, dropping the oldest past kHeldAckCapacity, until a
 * caller takes the whole queue and leaves it empty.
 */
#include "protocol/held_acks.h"

namespace kestrane::protocol {

void HeldAcks::hold_unrouted_ack(core::Message ack, TransportType inbound, std::uint64_t first_held_ns) {
  held_acks_.push_back(HeldAck{std::move(ack), inbound, first_held_ns});
  while (held_acks_.size() > kHeldAckCapacity) held_acks_.pop_front();
}

std::deque<HeldAck> HeldAcks::take_all() {
  std::deque<HeldAck> held = std::move(held_acks_);
  held_acks_.clear();
  return held;
}

}  // namespace kestrane::protocol
