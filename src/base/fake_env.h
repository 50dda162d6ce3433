#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "base/env.h"

namespace kestrane::base {

// A controllable Env for tests: time moves only when the test says so, and
// random bytes come from a seeded generator (or from bytes the test queues).
// A timed wait ends by a notification, by the test moving the clock to its
// deadline, or spuriously now and then, so worker threads run on the test's
// time. Moving the clock
// must not happen while holding the lock of a waiter.
class FakeEnv final : public Env {
 public:
  explicit FakeEnv(std::int64_t wall_ms = 1'700'000'000'000, std::uint64_t seed = 1)
      : wall_ms_(wall_ms), state_(seed ? seed : 1) {}

  std::int64_t wall_clock_ms() const override { return wall_ms_.load(); }
  std::uint64_t monotonic_ns() const override { return mono_ns_.load(); }
  void random_bytes(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mu_);
    for (auto& b : out) {
      if (!queued_.empty()) {
        b = queued_.front();
        queued_.pop_front();
      } else {
        b = static_cast<std::uint8_t>(next() >> 56);
      }
    }
  }

  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::uint64_t deadline_ns) override {
    if (monotonic_ns() >= deadline_ns) return false;
    // Registered with the caller's lock let go: the clock's mover takes the
    // waiter list first and each waiter's lock second.
    Waiter self{&cv, lock.mutex()};
    lock.unlock();
    {
      std::lock_guard g(waiters_mu_);
      waiters_.push_back(&self);
    }
    lock.lock();
    // The caller's lock was let go while registering, so its notification
    // may already have come and gone: wake now and then (seldom enough that an
    // idle worker does not look busy), and let the caller
    // (which waits in a loop, as with any condition variable) look again.
    if (monotonic_ns() < deadline_ns) cv.wait_for(lock, std::chrono::milliseconds(100));
    lock.unlock();
    {
      std::lock_guard g(waiters_mu_);
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    }
    lock.lock();
    return monotonic_ns() < deadline_ns;
  }

  // Moves both clocks forward by `ms`.
  void advance_ms(std::int64_t ms) {
    wall_ms_ += ms;
    mono_ns_ += static_cast<std::uint64_t>(ms) * 1'000'000;
    wake_waiters();
  }
  void advance_ns(std::uint64_t ns) {
    wall_ms_ += static_cast<std::int64_t>(ns / 1'000'000);
    mono_ns_ += ns;
    wake_waiters();
  }
  // Sets the wall clock alone (a clock jump); the monotonic clock is unchanged.
  void set_wall_clock_ms(std::int64_t ms) { wall_ms_ = ms; }
  // The next random bytes handed out are exactly these.
  void queue_random(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    queued_.insert(queued_.end(), bytes.begin(), bytes.end());
  }

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mu;
  };

  // Each waiter has either not looked at the clock yet or is waiting: its
  // lock is taken before it is woken.
  void wake_waiters() {
    std::lock_guard g(waiters_mu_);
    for (Waiter* w : waiters_) {
      std::lock_guard l(*w->mu);
      w->cv->notify_all();
    }
  }

  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::atomic<std::int64_t> wall_ms_;
  std::atomic<std::uint64_t> mono_ns_{1'000'000'000};
  std::mutex mu_;
  std::uint64_t state_;
  std::deque<std::uint8_t> queued_;
  std::mutex waiters_mu_;
  std::vector<Waiter*> waiters_;
};

}  // namespace kestrane::base
