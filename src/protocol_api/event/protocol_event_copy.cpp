// Copying, moving and destroying an event: each walks all of its kinds, so
// they are compiled here once and on their own.

#include "protocol_api/event/protocol_event.h"

namespace kestrane::protocol {

static_assert(std::is_nothrow_move_constructible_v<ProtocolEvent::Variant> &&
              std::is_nothrow_move_assignable_v<ProtocolEvent::Variant>);

ProtocolEvent::ProtocolEvent(const ProtocolEvent&) = default;
ProtocolEvent::ProtocolEvent(ProtocolEvent&&) noexcept = default;
// Copy, then move into place: reuses the copy and the move instead of
// instantiating a third walk over the kinds.
ProtocolEvent& ProtocolEvent::operator=(const ProtocolEvent& other) {
  if (this != &other) {
    ProtocolEvent copy(other);
    v_ = std::move(copy.v_);
  }
  return *this;
}
ProtocolEvent& ProtocolEvent::operator=(ProtocolEvent&&) noexcept = default;
ProtocolEvent::~ProtocolEvent() = default;

}  // namespace kestrane::protocol
