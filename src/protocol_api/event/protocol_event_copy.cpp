// Copying, moving and destroying an event: each walks all of its kinds, so
// they are compiled here once and on their own.

#include <new>
#include <type_traits>
#include <utility>

#include "protocol_api/event/protocol_event.h"
#include "protocol_api/event/protocol_event_visit.h"

namespace kestrane::protocol {
namespace {

template <class... Kinds>
constexpr bool event_kinds_fit(EventKindList<Kinds...>) {
  return ((sizeof(Kinds) <= ProtocolEvent::kStorageSize && alignof(Kinds) <= ProtocolEvent::kStorageAlign) && ...);
}
static_assert(event_kinds_fit(EventKinds{}), "an event kind outgrew ProtocolEvent::kStorageSize");

// Moving an event must not throw: the queues that hold events move them while
// they grow.
template <class... Kinds>
constexpr bool event_kinds_move_quietly(EventKindList<Kinds...>) {
  return (std::is_nothrow_move_constructible_v<Kinds> && ...);
}
static_assert(event_kinds_move_quietly(EventKinds{}));

// Every kind sits at the position its tag names: the visit relies on it.
template <class... Kinds>
constexpr bool event_kinds_in_tag_order(EventKindList<Kinds...>) {
  std::size_t i = 0;
  return ((static_cast<std::size_t>(Kinds::kKind) == i++) && ...);
}
static_assert(event_kinds_in_tag_order(EventKinds{}));

}  // namespace

ProtocolEvent::ProtocolEvent(const ProtocolEvent& other) : kind_(other.kind_) {
  visit_event([this](const auto& e) { ::new (static_cast<void*>(storage_)) std::remove_cvref_t<decltype(e)>(e); },
              other);
}

ProtocolEvent::ProtocolEvent(ProtocolEvent&& other) noexcept : kind_(other.kind_) { move_from(other); }

// Copy, then move into place: the old event stays whole if the copy throws.
ProtocolEvent& ProtocolEvent::operator=(const ProtocolEvent& other) {
  if (this != &other) {
    ProtocolEvent copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ProtocolEvent& ProtocolEvent::operator=(ProtocolEvent&& other) noexcept {
  if (this != &other) {
    destroy();
    kind_ = other.kind_;
    move_from(other);
  }
  return *this;
}

ProtocolEvent::~ProtocolEvent() { destroy(); }

void ProtocolEvent::destroy() noexcept {
  visit_event(
      [](auto& e) {
        using Kind = std::remove_cvref_t<decltype(e)>;
        e.~Kind();
      },
      *this);
}

// Moves `other`'s kind into this event's storage, whose tag is already set;
// `other` keeps its tag and a moved-from kind.
void ProtocolEvent::move_from(ProtocolEvent& other) noexcept {
  visit_event([this](auto& e) { ::new (static_cast<void*>(storage_)) std::remove_cvref_t<decltype(e)>(std::move(e)); },
              other);
}

}  // namespace kestrane::protocol
