#pragma once

// Walking every kind of event: the definitions of all the kinds and a visit
// over them. Only the files that handle each kind alike (the JSON and
// telemetry forms, the diagnostic text, copying) include this.

#include <cstddef>
#include <functional>
#include <type_traits>

#include "protocol_api/event/data_events.h"
#include "protocol_api/event/event_kind_list.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/event/relay_events.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/event/session_events.h"
#include "protocol_api/event/transport_events.h"

namespace kestrane::protocol {

namespace visit_detail {

template <class Event, class F, class First, class... Rest>
decltype(auto) visit_kinds(F& f, Event& event, EventKindList<First, Rest...>) {
  using Held = std::conditional_t<std::is_const_v<Event>, const First, First>;
  using Result = std::invoke_result_t<F&, Held&>;
  using Call = Result (*)(F&, Event&);
  // One entry per tag; the list holds the kinds in tag order.
  static constexpr Call kCalls[] = {
      [](F& fn, Event& e) -> Result { return std::invoke(fn, *e.template get<First>()); },
      [](F& fn, Event& e) -> Result { return std::invoke(fn, *e.template get<Rest>()); }...};
  return kCalls[static_cast<std::size_t>(event.kind())](f, event);
}

}  // namespace visit_detail

// Calls `f` with the event as its kind, as std::visit does with a variant;
// every call converts to the result for the first kind.
template <class F>
decltype(auto) visit_event(F&& f, const ProtocolEvent& event) {
  return visit_detail::visit_kinds(f, event, EventKinds{});
}
template <class F>
decltype(auto) visit_event(F&& f, ProtocolEvent& event) {
  return visit_detail::visit_kinds(f, event, EventKinds{});
}

}  // namespace kestrane::protocol
