#include "ffi/host_events.h"

#include <exception>

#include "base/log.h"
#include "ffi/event_json.h"
#include "ffi/handle_locks.h"

namespace kestrane::ffi {
namespace {

constexpr std::string_view kCallbackSlot = "event_callback";
constexpr std::string_view kQueueSlot = "event_queue";
constexpr std::string_view kWithheldSlot = "withheld_events";

using CollectedText = std::pair<HostText, std::optional<protocol::HandoverKey>>;

// A collection's list kept for this thread's next one, so that a call that
// raises events does not allocate the list every time. Only a small one is kept.
thread_local std::vector<CollectedText> t_spare_texts;
constexpr std::size_t kSpareTextsCapacity = 16;

}  // namespace

HostEvents::Collecting* HostEvents::collecting_here() const {
  if (collecting_thread_.load(std::memory_order_acquire) != std::this_thread::get_id()) return nullptr;
  return collecting_.load(std::memory_order_relaxed);
}

HostEvents::Collecting::Collecting(HostEvents& owner) : owner_(owner), outer_(owner.collecting_here()) {
  owner_.collecting_.store(this, std::memory_order_relaxed);
  owner_.collecting_thread_.store(std::this_thread::get_id(), std::memory_order_release);
}

void HostEvents::Collecting::stop() noexcept {
  if (!active_) return;
  active_ = false;
  owner_.collecting_.store(outer_, std::memory_order_relaxed);
  if (outer_ == nullptr) owner_.collecting_thread_.store(std::thread::id(), std::memory_order_release);
}

HostEvents::Collecting::~Collecting() {
  stop();
  if (texts_.capacity() == 0 && calls_.empty()) return;
  for (auto& [text, key] : texts_) owner_.deliver(std::move(text), std::move(key));
  for (auto& call : calls_) call();
  if (texts_.capacity() <= kSpareTextsCapacity && t_spare_texts.capacity() == 0) {
    texts_.clear();
    t_spare_texts.swap(texts_);
  }
}

void HostEvents::on_core_event(const protocol::ProtocolEvent& event) {
  HostText text = event_to_host_text(event);
  std::optional<protocol::HandoverKey> key;
  // A ledger with no store holds nothing this event could settle.
  if (ledger_ && ledger_->may_hold()) key = protocol::handover_key_of(event);
  if (Collecting* c = collecting_here()) {
    if (c->texts_.capacity() == 0) c->texts_.swap(t_spare_texts);
    c->texts_.emplace_back(std::move(text), std::move(key));
    return;
  }
  deliver(std::move(text), std::move(key));
}

void HostEvents::call_host(std::function<void()> call) {
  if (Collecting* c = collecting_here()) {
    c->calls_.push_back(std::move(call));
    return;
  }
  call();
}

void HostEvents::push(const protocol::ProtocolEvent& event) { deliver(event_to_host_text(event)); }

void HostEvents::deliver(HostText text, std::optional<protocol::HandoverKey> key) {
  if (withheld_.load(std::memory_order_acquire)) {
    auto w = lock_recovering(withheld_texts_, kWithheldSlot);
    // Checked again under the lock: a release empties the list under it.
    if (withheld_.load(std::memory_order_acquire)) {
      w->emplace_back(std::move(text), std::move(key));
      return;
    }
  }
  std::shared_ptr<EventCallback> callback;
  if (has_callback_.load(std::memory_order_acquire)) {
    auto g = read_recovering(callback_, kCallbackSlot);
    callback = *g;
  }
  if (callback) {
    // A failing host callback costs only that call: the event is still
    // queued for polling and the operation that raised it still succeeds.
    try {
      callback->on_event(text.view());
      if (key && ledger_) ledger_->handed_over(*std::exchange(key, std::nullopt));
    } catch (const std::exception& e) {
      KLOG_WARN(kHostbindTarget, kEventCallbackFailed, {"error", e.what()});
    } catch (...) {
      KLOG_WARN(kHostbindTarget, kEventCallbackFailed);
    }
  }
  // A key the ledger no longer holds (the callback had it, or it could not
  // be kept) settles nothing: the event is one nothing keeps.
  if (key && !(ledger_ && ledger_->holds(*key))) key.reset();
  std::size_t dropped = 0;
  std::size_t dropped_bytes = 0;
  enqueue(*lock_recovering(queue_, kQueueSlot), std::move(text), std::move(key), dropped, dropped_bytes);
  if (dropped > 0)
    KLOG_WARN(kHostbindTarget, kEventQueueDropped, {"dropped", std::to_string(dropped)},
              {"dropped_bytes", std::to_string(dropped_bytes)});
}

void HostEvents::enqueue(PollQueue& q, HostText text, std::optional<protocol::HandoverKey> key,
                         std::size_t& dropped, std::size_t& dropped_bytes) {
  const std::size_t size = text.size();
  auto room = [&] { return q.texts < q.event_cap && q.bytes + size <= q.byte_cap; };
  if (key) {
    // Kept: it takes its place in the order, and waits in the ledger
    // without its text while there is no room for it.
    if (room()) {
      ++q.texts;
      q.bytes += size;
      q.events.push_back({std::move(text), std::move(key)});
    } else {
      q.events.push_back({std::nullopt, std::move(key)});
    }
    return;
  }
  // Room for one nothing keeps is made from the oldest nothing keeps.
  for (auto it = q.events.begin(); !room() && it != q.events.end();) {
    if (it->key || !it->text) {
      ++it;
      continue;
    }
    ++dropped;
    dropped_bytes += it->text->size();
    --q.texts;
    q.bytes -= it->text->size();
    it = q.events.erase(it);
  }
  if (!room() && q.texts > 0) {
    ++dropped;
    dropped_bytes += size;
    return;
  }
  ++q.texts;
  q.bytes += size;
  q.events.push_back({std::move(text), std::nullopt});
}

void HostEvents::withhold(bool on) {
  std::deque<CollectedText> released;
  {
    auto w = lock_recovering(withheld_texts_, kWithheldSlot);
    withheld_.store(on, std::memory_order_release);
    if (on) return;
    released.swap(*w);
  }
  // Still on the calling thread's collection when one runs: the host is
  // never called under the inner lock.
  if (Collecting* c = collecting_here()) {
    // Ahead of what the call itself raised: they are older.
    c->texts_.insert(c->texts_.begin(), std::make_move_iterator(released.begin()),
                     std::make_move_iterator(released.end()));
    return;
  }
  for (auto& [text, key] : released) deliver(std::move(text), std::move(key));
}

void HostEvents::set_callback(std::shared_ptr<EventCallback> callback) {
  std::shared_ptr<EventCallback> previous;
  {
    auto g = write_recovering(callback_, kCallbackSlot);
    previous = std::exchange(*g, std::move(callback));
    has_callback_.store(*g != nullptr, std::memory_order_release);
  }
  // The replaced one is released outside the lock: its release reaches the host.
}

std::optional<HostText> HostEvents::poll() {
  std::vector<protocol::HandoverKey> settled;
  for (bool first = true;; first = false) {
    std::optional<Queued> front;
    {
      auto q = lock_recovering(queue_, kQueueSlot);
      // What the last poll returned is the host's now that it asks again.
      if (first) settled.swap(q->returned);
      if (!q->events.empty()) {
        front.emplace(std::move(q->events.front()));
        q->events.pop_front();
        if (front->text) {
          --q->texts;
          q->bytes -= front->text->size();
          if (front->key) q->returned.push_back(*front->key);
        }
      }
    }
    if (first && ledger_)
      for (const protocol::HandoverKey& key : settled) ledger_->handed_over(key);
    if (!front) return std::nullopt;
    if (front->text) return std::move(front->text);
    // It waited in the ledger: read back now that its turn has come. One
    // the ledger no longer keeps (a callback had it meanwhile) is skipped.
    std::optional<protocol::ProtocolEvent> kept = ledger_ ? ledger_->held_event(*front->key) : std::nullopt;
    if (!kept) continue;
    HostText text = event_to_host_text(*kept);
    kept.reset();
    lock_recovering(queue_, kQueueSlot)->returned.push_back(std::move(*front->key));
    return text;
  }
}

void HostEvents::bound_queue(std::size_t events, std::size_t bytes) {
  auto q = lock_recovering(queue_, kQueueSlot);
  q->event_cap = events;
  q->byte_cap = bytes;
}

std::size_t HostEvents::queued() const { return lock_recovering(queue_, kQueueSlot)->events.size(); }

}  // namespace kestrane::ffi
