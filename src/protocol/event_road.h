#pragma once

// Events on their way out of the core. Each is delivered to the listeners
// after the handle's lock is let go (shared_state.h); while the protocol is
// not running one may instead be held, in order, until start or resume (at
// most kDeferredEventCap of them; past that they are only counted). The
// hooks other components raise events through hold the shared state, not
// the core, so they outlive neither.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/handover_ledger.h"
#include "protocol/shared_state.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/ports/telemetry.h"
#include "protocol_api/transport/transport_registry.h"

namespace kestrane::protocol {

inline constexpr std::size_t kDeferredEventCap = 8192;

class EventRoad {
 public:
  EventRoad(std::shared_ptr<SharedStateCell> shared, std::shared_ptr<HandoverLedger> handover);
  EventRoad(const EventRoad&) = delete;
  EventRoad& operator=(const EventRoad&) = delete;

  // Every later event reaches the listener, in registration order.
  void on_event(EventListener listener);
  // Delivered now; dropped when the shared-state lock is poisoned.
  void emit(ProtocolEvent event);
  // Delivered while running; otherwise held back until start or resume.
  void emit_or_defer(ProtocolEvent event);
  void emit_or_defer(std::vector<ProtocolEvent> events);
  // The held events, in the order raised; a warning names how many went
  // past the cap.
  void release_deferred();
  std::size_t deferred_count() const { return deferred_.size(); }
  // What the host must be handed although the process may end (handover_ledger.h).
  HandoverLedger& handover() const { return *handover_; }
  std::uint64_t suppressed() const { return suppressed_; }

  // Hooks handed to other components.
  std::shared_ptr<EventSink> sink() const;
  std::shared_ptr<EvictionListener> ble_eviction_listener() const;
  std::shared_ptr<RoutingReportHook> routing_report_forwarder() const;

 private:
  bool running() const;

  std::shared_ptr<SharedStateCell> shared_;
  std::shared_ptr<HandoverLedger> handover_;
  std::vector<ProtocolEvent> deferred_;
  std::uint64_t suppressed_ = 0;
};

}  // namespace kestrane::protocol
