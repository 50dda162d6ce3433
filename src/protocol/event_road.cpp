/*
 * Carries protocol events from their producers to the registered listeners through the shared
 * state cell. While the core is not running, events can be held in a bounded list and released
 * later in the order they came. That list and its overflow count lie outside the cell's lock, so
 * calls touching them need serialising by the caller.
 */
#include "protocol/event_road.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "protocol_api/event/transport_events.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kEventRoadTarget = "kestrane::protocol";

}  // namespace

EventRoad::EventRoad(std::shared_ptr<SharedStateCell> shared, std::shared_ptr<HandoverLedger> handover)
    : shared_(std::move(shared)), handover_(std::move(handover)) {}

void EventRoad::on_event(EventListener listener) {
  auto g = shared_->lock();
  if (!g) {
    KLOG_ERROR(kEventRoadTarget, "Failed to lock shared state in on_event");
    return;
  }
  // Builds a new list and swaps it in, so anyone still holding the old list can finish iterating
  // it undisturbed.
  auto next = std::make_shared<ListenerList>(*(*g)->listeners);
  next->push_back(std::make_shared<const EventListener>(std::move(listener)));
  (*g)->listeners = std::move(next);
}

void EventRoad::emit(ProtocolEvent event) {
  auto g = shared_->lock();
  if (!g) return;
  g->deliver_event(std::move(event));
}

bool EventRoad::running() const {
  auto g = shared_->lock();
  return g && (*g)->run_state == RunState::Running;
}

void EventRoad::emit_or_defer(ProtocolEvent event) {
  if (running()) {
    emit(std::move(event));
    return;
  }
  // Past the cap an event is only counted, and it is not given to the ledger either.
  if (deferred_.size() >= kDeferredEventCap) {
    ++suppressed_;
    return;
  }
  // Must come before the move below, which leaves the event without its contents.
  handover_->hold_outcome(event);
  deferred_.push_back(std::move(event));
}

void EventRoad::emit_or_defer(std::vector<ProtocolEvent> events) {
  for (auto& e : events) emit_or_defer(std::move(e));
}

void EventRoad::release_deferred() {
  // Taken out first, so an event deferred during the release goes into a fresh list instead of the
  // one being walked.
  std::vector<ProtocolEvent> held = std::move(deferred_);
  deferred_.clear();
  for (auto& e : held) emit(std::move(e));
  const std::uint64_t suppressed = std::exchange(suppressed_, 0);
  if (suppressed != 0)
    KLOG_WARN(kEventRoadTarget,
              "Restore produced more terminal settlements than any legitimate run can produce; the ids past the cap "
              "were not reported individually",
              {"suppressed", std::to_string(suppressed)}, {"cap", std::to_string(kDeferredEventCap)});
}

std::shared_ptr<EventSink> EventRoad::sink() const {
  // Captures the cell and not this, so the sink can outlive the EventRoad.
  return std::make_shared<EventSink>([cell = shared_](ProtocolEvent event) {
    auto g = cell->lock_or_recover();
    g.deliver_event(std::move(event));
  });
}

std::shared_ptr<EvictionListener> EventRoad::ble_eviction_listener() const {
  return std::make_shared<EvictionListener>([cell = shared_](const std::string& message_id, std::uint8_t percent) {
    auto g = cell->lock_or_recover();
    g.deliver_event(event::FragmentAssemblyEvicted{message_id, percent, "capacity"});
  });
}

std::shared_ptr<RoutingReportHook> EventRoad::routing_report_forwarder() const {
  return std::make_shared<RoutingReportHook>([cell = shared_](RoutingReport report) {
    std::shared_ptr<TelemetryDispatch> telemetry;
    {
      auto g = cell->lock_or_recover();
      // The copied pointer keeps the telemetry object alive once the lock is gone.
      telemetry = g->telemetry;
    }
    // The sink is called after the lock is let go, like every other receiver.
    if (!telemetry || !telemetry->sink || !telemetry->enabled->load()) return;
    TelemetryRecord record{RoutingReportRecord{std::make_shared<const RoutingReport>(std::move(report))}};
    dispatch_to_telemetry_sink(*telemetry->sink, record);
  });
}

}  // namespace kestrane::protocol
