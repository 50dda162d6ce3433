#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/common/id.h"
#include "engine/common/vorn_lock.h"
#include "engine/version/frontiers.h"

namespace vorn {

// The change a commit is about to add to the history, as its pre-commit
// subscribers see it.
struct ChangeSummary {
  Lamport lamport = 0;
  ID id;  // the peer and the counter of the first op
  std::int64_t timestamp = 0;
  std::shared_ptr<const std::string> commit_msg;  // shared with the change
  Frontiers deps;
  std::int64_t len = 0;  // the counters the change spans
};

// What the subscribers may still set on the change being offered; the
// commit reads it once every subscriber has had the offer. A timestamp set
// here is taken as it is, below the transaction's floor too.
class PendingChangeOverrides {
 public:
  void set_timestamp(std::int64_t timestamp) { values_.lock()->timestamp = timestamp; }
  void set_commit_msg(std::string_view text) {
    values_.lock()->commit_msg = std::make_shared<const std::string>(text);
  }
  std::optional<std::int64_t> timestamp() { return values_.lock()->timestamp; }
  std::shared_ptr<const std::string> commit_msg() { return values_.lock()->commit_msg; }

 private:
  struct Values {
    std::optional<std::int64_t> timestamp;
    std::shared_ptr<const std::string> commit_msg;
  };
  VornMutex<Values> values_;
};

struct PreCommitOffer {
  ChangeSummary change;
  std::string origin;  // the transaction's origin, in full
  std::shared_ptr<PendingChangeOverrides> overrides;
};

// A document's pre-commit subscribers, in the order they subscribed; one
// that returns false is removed. Offers reach them from one emitting thread
// at a time: another thread waits until the emission under way has ended.
// An offer made from inside a subscriber, on the emitting thread, is queued
// and delivered once the current one has reached every subscriber.
// Subscribing is open at any time, from a subscriber too: one added during
// an emission takes the offers after the one under way. Subscribers run
// with no lock of the set's list held.
class PreCommitSubscribers {
 public:
  using Subscriber = std::function<bool(const PreCommitOffer&)>;

  PreCommitSubscribers() = default;
  PreCommitSubscribers(const PreCommitSubscribers&) = delete;
  PreCommitSubscribers& operator=(const PreCommitSubscribers&) = delete;

  void subscribe(Subscriber subscriber);
  // Read without the lock: a commit with nobody subscribed pays one load.
  bool is_empty() const { return !any_.load(std::memory_order_acquire); }
  void emit(const PreCommitOffer& offer);

 private:
  // Each subscriber offered in turn; those that decline stay out.
  static void deliver(std::vector<Subscriber>& to, const PreCommitOffer& offer);

  // Held by the emitting thread from the start of an emission to its end.
  std::mutex emission_;
  // Over the list, the queue and the emitter; never held while a subscriber runs.
  std::mutex mu_;
  // While an emission runs: only those subscribed since it began.
  std::vector<Subscriber> subscribers_;
  std::deque<PreCommitOffer> queued_;
  std::thread::id emitter_;  // none while no emission runs
  std::atomic<bool> any_{false};
};

}  // namespace vorn
