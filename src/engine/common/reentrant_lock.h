#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/sync.h"
#include "engine/common/fault.h"
#include "engine/common/vorn_lock.h"

namespace vorn {

// A lock that the thread holding it may take again: taking it again costs
// no atomic operation, a first take that meets no other thread is one
// atomic exchange. A document reaches its transaction slot, op log, state
// and string arena under one of these, so an edit that needs several of
// them locks once.
// Like the engine's other locks it is poisoned by a holder that unwinds,
// and taking a poisoned lock is a fault.
// An edit takes it once at its outer call and hands its Hold down: a
// function that takes a `const Hold&` runs under the lock without taking it
// again, and only a real take makes a Hold.
class ReentrantLock {
 public:
  // Holds the lock for its scope.
  class Hold {
   public:
    explicit Hold(ReentrantLock& lock) : lock_(&lock), taken_(lock.acquire()) {}
    Hold(Hold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), taken_(o.taken_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (lock_) lock_->release(taken_);
    }

    // Checks, in builds with assertions only, that this hold is on `lock`
    // and that the calling thread is its holder: a moved-from hold, another
    // lock's or another thread's is a fault there.
    void expect_on([[maybe_unused]] const ReentrantLock* lock) const {
#ifndef NDEBUG
      if (!lock || lock_ != lock || lock->owner_.load(std::memory_order_relaxed) != pthread_self())
        fault("a document lock assumed held where it is not");
#endif
    }

   private:
    ReentrantLock* lock_;
    unsigned int taken_;
  };

  ReentrantLock() = default;
  ReentrantLock(const ReentrantLock&) = delete;
  ReentrantLock& operator=(const ReentrantLock&) = delete;

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  // Whether a thread other than the caller holds it now.
  bool is_held_elsewhere() const {
    const pthread_t owner = owner_.load(std::memory_order_relaxed);
    return owner != kNoOwner && owner != pthread_self();
  }

 private:
  // The holder's count of exceptions in flight as it took the lock.
  unsigned int acquire() {
    const pthread_t self = pthread_self();
    // Only this thread ever stores its own handle, so a relaxed load that
    // sees it saw this thread's own store.
    if (owner_.load(std::memory_order_relaxed) != self) {
      lock_word();
      owner_.store(self, std::memory_order_relaxed);
      uncaught_ = thread_uncaught_counter();
    }
    ++depth_;
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]] {
      release();
      fault(kPoisonedMutex);
    }
    return *uncaught_;
  }
  // On the holder's thread; `taken` is what acquire returned. A hold let go
  // by unwinding poisons the lock, as the engine's other locks do.
  void release(unsigned int taken) {
    if (*uncaught_ > taken) [[unlikely]]
      poisoned_.store(true, std::memory_order_relaxed);
    release();
  }
  void release() {
    if (--depth_ == 0) {
      owner_.store(kNoOwner, std::memory_order_relaxed);
      unlock_word();
    }
  }

  // The calling thread's count of exceptions in flight, asked of the
  // runtime once per thread: its own look-up is a call and a thread-local
  // look-up in the runtime's library at every first take.
  static const unsigned int* thread_uncaught_counter() noexcept {
    thread_local const unsigned int* const counter = kestrane::base::sync_detail::uncaught_counter();
    return counter;
  }

  // The lock word: free, held, or held with a thread (perhaps) asleep on
  // it. A take or a release that meets no other thread is one atomic
  // exchange and no call; only a release that may have sleepers wakes one.
  enum : int { kFree = 0, kHeld = 1, kContended = 2 };
  void lock_word() {
    int c = kFree;
    if (word_.compare_exchange_strong(c, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (c != kContended) c = word_.exchange(kContended, std::memory_order_acquire);
    while (c != kFree) {
      word_.wait(kContended, std::memory_order_relaxed);
      c = word_.exchange(kContended, std::memory_order_acquire);
    }
  }
  void unlock_word() {
    if (word_.exchange(kFree, std::memory_order_release) == kContended) word_.notify_one();
  }

  // No thread's handle is zero on the systems the library runs on (Linux
  // and Android: a handle is the address of the thread's descriptor).
  static constexpr pthread_t kNoOwner = 0;

  std::atomic<int> word_{kFree};
  std::atomic<pthread_t> owner_{kNoOwner};
  // Written and read by the holder only.
  unsigned int depth_ = 0;
  const unsigned int* uncaught_ = nullptr;
  std::atomic<bool> poisoned_{false};
};

// A value reached under a ReentrantLock that others share: it lives on the
// heap, built in place, since the op log and the state hold locks of their
// own and cannot move.
template <class T>
class ReentrantLocked {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    T& operator*() const { return *owner_->value_; }
    T* operator->() const { return owner_->value_.get(); }
    // The hold this guard keeps, for the functions below it that run under it.
    const ReentrantLock::Hold& hold() const { return hold_; }
    // Puts a fresh value in place of the guarded one.
    void replace(std::unique_ptr<T> v) const { owner_->value_ = std::move(v); }

   private:
    friend class ReentrantLocked;
    explicit Guard(ReentrantLocked* owner) : hold_(*owner->lock_), owner_(owner) {}
    ReentrantLock::Hold hold_;
    ReentrantLocked* owner_;
  };

  template <class... A>
  explicit ReentrantLocked(ReentrantLock& lock, std::in_place_t, A&&... args)
      : lock_(&lock), value_(std::make_unique<T>(std::forward<A>(args)...)) {}
  ReentrantLocked(const ReentrantLocked&) = delete;
  ReentrantLocked& operator=(const ReentrantLocked&) = delete;

  Guard lock() { return Guard(this); }
  // The value, for a caller that holds its lock already: no take.
  T& under(const ReentrantLock::Hold& held) {
    held.expect_on(lock_);
    return *value_;
  }

 private:
  ReentrantLock* lock_;
  std::unique_ptr<T> value_;
};

}  // namespace vorn
