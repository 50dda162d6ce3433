#pragma once

// Event delivery to the host, on two roads at once: the host's EventCallback
// when one is set, and the bounded poll queue drained by poll_event. The
// host is never called while the handle's inner lock is held: events raised
// inside a protocol call are collected on the calling thread and delivered
// once the call has let the inner lock go. An event the core's hand-over
// ledger holds is reported to it once the host has it: when the callback
// returned, or, without a callback (or when it failed), when poll_event
// returned it.
//
// The poll queue keeps the order events were raised in and holds the text
// of at most kEventQueueCap events and kEventQueueByteCap bytes. An event
// the ledger keeps is never dropped: one that finds no room waits in the
// ledger, in its place in the queue, with no text, and is read back from
// the ledger when poll_event reaches it (so one large file waits for no
// more than the events before it). Room is made only by dropping the
// oldest events nothing keeps (notices, tracing), logged with how many.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "ffi/generated/kestrane_types.h"
#include "ffi/host_text.h"
#include "protocol/handover_ledger.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::ffi {

inline constexpr std::size_t kEventQueueCap = 1000;
// The poll queue also holds at most this many bytes of event text (an
// event nothing keeps still goes in alone, however large), so a few large
// events (a received file) cannot push memory up.
inline constexpr std::size_t kEventQueueByteCap = 16 * 1024 * 1024;
inline constexpr const char* kEventQueueDropped =
    "Event poll queue full; events nothing keeps were dropped, the oldest first";
inline constexpr const char* kEventCallbackFailed =
    "EventCallback panicked; continuing. Handlers must not panic — see Kestrane::on_event.";

class HostEvents {
 public:
  explicit HostEvents(std::shared_ptr<protocol::HandoverLedger> ledger = nullptr) : ledger_(std::move(ledger)) {}

  // While one is active on a thread, the events this delivery receives on
  // that thread wait in it; its end delivers them in order. One thread at a
  // time collects for a delivery: the one holding the handle's inner lock,
  // which stops its collection before it lets the lock go.
  class Collecting {
   public:
    explicit Collecting(HostEvents& owner);
    // Stops if not yet stopped, then delivers what was collected.
    ~Collecting();
    Collecting(const Collecting&) = delete;
    Collecting& operator=(const Collecting&) = delete;
    // Events after this are delivered at once again.
    void stop() noexcept;

   private:
    friend class HostEvents;
    HostEvents& owner_;
    Collecting* outer_ = nullptr;
    bool active_ = true;
    std::vector<std::pair<HostText, std::optional<protocol::HandoverKey>>> texts_;
    std::vector<std::function<void()>> calls_;
  };

  // The handle's listener: every event the protocol core raises.
  void on_core_event(const protocol::ProtocolEvent& event);
  // An event an adapter raises itself, after its inner lock is released.
  void push(const protocol::ProtocolEvent& event);
  // Another call into the host (a transport notifier): it waits like an
  // event while a protocol call on this thread holds the inner lock.
  void call_host(std::function<void()> call);

  // While withheld, events wait here rather than reach the callback or the
  // poll queue (what they report is not yet on disk); the end of it
  // delivers them in order.
  void withhold(bool on);

  void set_callback(std::shared_ptr<EventCallback> callback);
  // The oldest queued text, laid out for the host (read back from the
  // ledger when it waited there). What the ledger keeps of it is forgotten
  // at the next poll: a process killed inside this one, or before its host
  // took what it returned, raises it again.
  std::optional<HostText> poll();
  // Events queued, those waiting in the ledger included.
  std::size_t queued() const;
  // The poll queue's bounds: kEventQueueCap events and kEventQueueByteCap
  // bytes of text unless set here (tests set small ones).
  void bound_queue(std::size_t events, std::size_t bytes);

 private:
  // The collection running on the calling thread, or null.
  Collecting* collecting_here() const;
  void deliver(HostText text, std::optional<protocol::HandoverKey> key = std::nullopt);

  const std::shared_ptr<protocol::HandoverLedger> ledger_;
  base::RwLock<std::shared_ptr<EventCallback>> callback_;
  // Whether callback_ holds one, written under its lock: without one, an
  // event goes to the poll queue without taking that lock.
  std::atomic<bool> has_callback_{false};
  // A queued event: its text, absent while it waits in the ledger, and the
  // ledger key it settles, set only while the ledger keeps it.
  struct Queued {
    std::optional<HostText> text;
    std::optional<protocol::HandoverKey> key;
  };
  // Oldest first; `texts` counts those holding their text and `bytes` sums
  // their sizes.
  struct PollQueue {
    std::deque<Queued> events;
    std::size_t texts = 0;
    std::size_t bytes = 0;
    // The keys of what poll returned, settled at the next poll.
    std::vector<protocol::HandoverKey> returned;
    std::size_t event_cap = kEventQueueCap;
    std::size_t byte_cap = kEventQueueByteCap;
  };
  // Appends under the queue's lock; the events nothing keeps that it
  // dropped (and their bytes) are added to the counts.
  static void enqueue(PollQueue& q, HostText text, std::optional<protocol::HandoverKey> key, std::size_t& dropped,
                      std::size_t& dropped_bytes);
  mutable base::Mutex<PollQueue> queue_;
  std::atomic<bool> withheld_{false};
  base::Mutex<std::deque<std::pair<HostText, std::optional<protocol::HandoverKey>>>> withheld_texts_;
  // Which thread collects, if any; only that thread reads or writes collecting_.
  std::atomic<std::thread::id> collecting_thread_{};
  std::atomic<Collecting*> collecting_{nullptr};
};

}  // namespace kestrane::ffi
