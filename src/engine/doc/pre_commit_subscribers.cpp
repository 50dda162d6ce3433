/*
 * Hands each commit offer to the subscribers in turn, dropping those that return false. An
 * emission takes the list out of the shared set, so that subscribers run unlocked and may
 * subscribe or emit themselves. Between offers it takes in the newcomers, then the next queued
 * offer, until the queue is empty.
 */
#include "engine/doc/pre_commit_subscribers.h"

#include <utility>

namespace vorn {

void PreCommitSubscribers::subscribe(Subscriber subscriber) {
  std::lock_guard g(mu_);
  subscribers_.push_back(std::move(subscriber));
  any_.store(true, std::memory_order_release);
}

void PreCommitSubscribers::deliver(std::vector<Subscriber>& to, const PreCommitOffer& offer) {
  // One that throws stays subscribed, with those after it.
  for (std::size_t i = 0; i < to.size();) {
    if (to[i](offer)) {
      ++i;
    } else {
      to.erase(to.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void PreCommitSubscribers::emit(const PreCommitOffer& offer) {
  const std::thread::id self = std::this_thread::get_id();
  {
    // Only this thread sets its own id there.
    std::lock_guard g(mu_);
    if (emitter_ == self) {
      queued_.push_back(offer);
      return;
    }
  }
  // Taken before `mu_` and never while holding it: the emitter needs `mu_` again to finish.
  std::lock_guard one_at_a_time(emission_);
  std::unique_lock lk(mu_);
  emitter_ = self;
  std::vector<Subscriber> active = std::move(subscribers_);
  subscribers_.clear();

  // However the emission ends: those subscribed meanwhile after the rest,
  // and the next emitter let in.
  struct Ending {
    std::unique_lock<std::mutex>& lk;
    PreCommitSubscribers& set;
    std::vector<Subscriber>& active;
    ~Ending() {
      // Not held when a subscriber threw; offers still queued are then dropped below.
      if (!lk.owns_lock()) lk.lock();
      for (Subscriber& s : set.subscribers_) active.push_back(std::move(s));
      set.subscribers_ = std::move(active);
      set.queued_.clear();
      set.emitter_ = std::thread::id();
      set.any_.store(!set.subscribers_.empty(), std::memory_order_release);
    }
  } ending{lk, *this, active};

  std::optional<PreCommitOffer> next;
  const PreCommitOffer* current = &offer;
  for (;;) {
    lk.unlock();
    deliver(active, *current);
    lk.lock();
    for (Subscriber& s : subscribers_) active.push_back(std::move(s));
    subscribers_.clear();
    if (queued_.empty()) return;
    // Moved out of the queue, since `current` must outlive the pop.
    next = std::move(queued_.front());
    queued_.pop_front();
    current = &*next;
  }
}

}  // namespace vorn
