#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "core/message.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/ports/telemetry.h"
#include "protocol/handover_ledger.h"

namespace kestrane::protocol {

enum class RunState : std::uint8_t { Stopped = 0, Running = 1, Paused = 2 };

// A receiver of protocol events; called with its own copy, on the raising thread.
using EventListener = std::function<void(ProtocolEvent)>;
using ListenerList = std::vector<std::shared_ptr<const EventListener>>;

inline constexpr const char* kSharedStatePoisoned = "Shared state mutex poisoned";

// The part of the protocol core that is also reached from outside the
// handle's lock: by the transports' callbacks and the event hooks.
struct SharedState {
  // Registration order; the list only grows. Held as an immutable snapshot so
  // that a delivery can take it without copying the list.
  std::shared_ptr<const ListenerList> listeners = std::make_shared<const ListenerList>();
  std::deque<core::Message> ready_messages;
  std::shared_ptr<TelemetryDispatch> telemetry;
  RunState run_state = RunState::Stopped;
  // Outcome events are held in it as they are raised, before any listener.
  std::shared_ptr<HandoverLedger> handover;
};

// Delivers events to listeners and telemetry in the order they were raised,
// always with no lock of the core held: a listener may call back into the
// library. Each thread delivers the events it raised itself, never another
// thread's: that thread may hold the handle's inner lock, and its events must
// wait for it to let go. An event raised from inside a listener joins the end
// of its thread's delivery instead of nesting.
class EventDelivery {
 public:
  struct PendingDelivery {
    ProtocolEvent event;
    std::shared_ptr<const ListenerList> listeners;
    std::shared_ptr<TelemetryDispatch> telemetry;
  };

  void deliver(std::vector<PendingDelivery> items);
};

// Hands one event to every listener, then to telemetry.
void deliver_now(EventDelivery::PendingDelivery& item);

class SharedStateCell;

// Holds the shared-state lock. Events delivered through it are handed out
// when it is released, after the lock is let go.
class SharedStateGuard {
 public:
  SharedStateGuard(SharedStateCell& cell, base::Mutex<SharedState>::Guard guard);
  SharedStateGuard(SharedStateGuard&&) noexcept;
  SharedStateGuard& operator=(SharedStateGuard&&) = delete;
  ~SharedStateGuard();

  SharedState& operator*() const { return **guard_; }
  SharedState* operator->() const { return &**guard_; }

  void deliver_event(ProtocolEvent event);
  // Releases the lock now and hands out the events delivered under it.
  void release();

 private:
  SharedStateCell* cell_;
  std::optional<base::Mutex<SharedState>::Guard> guard_;
  std::vector<EventDelivery::PendingDelivery> pending_;
};

// The shared handle: the guarded state and its delivery queue.
class SharedStateCell {
 public:
  // Refuses a poisoned lock with "Shared state mutex poisoned".
  std::expected<SharedStateGuard, ProtocolError> lock();
  // Takes a poisoned lock over with the recovery warning.
  SharedStateGuard lock_or_recover(std::source_location where = std::source_location::current());

  bool is_poisoned() const { return state_.is_poisoned(); }
  EventDelivery& delivery() { return delivery_; }

 private:
  base::Mutex<SharedState> state_;
  EventDelivery delivery_;
};

}  // namespace kestrane::protocol
