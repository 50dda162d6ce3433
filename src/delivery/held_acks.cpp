/*
 * Queues acknowledgements that found no route, one per recipient and acknowledged id, until
 * take_all empties the queue.
 */
#include "delivery/held_acks.h"

#include <string>

namespace kestrane::delivery {

namespace {

const std::string* ack_for(const core::Message& m) {
  auto it = m.metadata.find("ack_for");
  return it == m.metadata.end() ? nullptr : &it->second;
}

}  // namespace

bool ack_superseded_by(const core::Message& held, const core::Message& newer) {
  if (held.recipient != newer.recipient) return false;
  const std::string* a = ack_for(held);
  const std::string* b = ack_for(newer);
  // Two that both lack the key match; one lacking it does not.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool HeldAcks::hold_unrouted_ack(core::Message ack, core::TransportType inbound, std::uint64_t first_held_ns) {
  // Runs before the capacity check, so replacing a duplicate in a full queue drops nothing else.
  std::erase_if(held_acks_, [&](const HeldAck& h) { return ack_superseded_by(h.ack, ack); });
  bool dropped = false;
  if (held_acks_.size() >= kHeldAckCapacity) {
    held_acks_.pop_front();
    dropped = true;
  }
  held_acks_.push_back(HeldAck{std::move(ack), inbound, first_held_ns});
  return dropped;
}

std::deque<HeldAck> HeldAcks::take_all() {
  std::deque<HeldAck> held = std::move(held_acks_);
  // A moved-from deque has unspecified contents, so it is emptied explicitly before reuse.
  held_acks_.clear();
  return held;
}

}  // namespace kestrane::delivery
