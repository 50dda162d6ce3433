#pragma once

#include <atomic>
#include <cstdint>

namespace vorn {

// The container registry's reader/writer lock, in one word and taken and
// let go inline: the registry's look-ups are a few instructions and almost
// never meet another thread, where a pthread rwlock costs two calls of some
// twenty instructions each. Like the pthread lock it favours readers.
// Meets SharedLockable, for std::unique_lock and std::shared_lock.
class RegistryLock {
 public:
  RegistryLock() = default;
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  void lock() {
    std::uint32_t v = kFree;
    if (word_.compare_exchange_strong(v, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]]
      return;
    lock_slow();
  }
  void unlock() {
    // Every sleeper wakes and tries again; one that must wait still marks
    // the word again before it sleeps.
    if (word_.exchange(kFree, std::memory_order_release) & kSleepers) [[unlikely]]
      word_.notify_all();
  }

  void lock_shared() {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    if (!(v & kWriter) &&
        word_.compare_exchange_strong(v, v + kReader, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]]
      return;
    lock_shared_slow();
  }
  void unlock_shared() {
    // Only a writer sleeps while readers hold it: the last reader out wakes it.
    if (word_.fetch_sub(kReader, std::memory_order_release) == (kReader | kSleepers)) [[unlikely]]
      wake_after_readers();
  }

 private:
  // The low bits: held by a writer; perhaps a thread asleep on the word.
  // The rest counts the readers.
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kWriter = 1;
  static constexpr std::uint32_t kSleepers = 2;
  static constexpr std::uint32_t kReader = 4;

  void lock_slow() {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    for (;;) {
      if ((v & ~kSleepers) == 0) {
        // Keeps the sleepers' mark, so that this writer's unlock wakes them.
        if (word_.compare_exchange_weak(v, v | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      sleep_on(v);
    }
  }

  void lock_shared_slow() {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    for (;;) {
      if (!(v & kWriter)) {
        if (word_.compare_exchange_weak(v, v + kReader, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      sleep_on(v);
    }
  }

  // Marks the word and sleeps while it stays as marked; `v` is reloaded.
  void sleep_on(std::uint32_t& v) {
    if (!(v & kSleepers) &&
        !word_.compare_exchange_weak(v, v | kSleepers, std::memory_order_relaxed, std::memory_order_relaxed))
      return;
    word_.wait(v | kSleepers, std::memory_order_relaxed);
    v = word_.load(std::memory_order_relaxed);
  }

  void wake_after_readers() {
    // A reader or writer that came in since keeps the mark and wakes the
    // sleepers when it lets go.
    std::uint32_t v = kSleepers;
    if (word_.compare_exchange_strong(v, kFree, std::memory_order_relaxed, std::memory_order_relaxed)) word_.notify_all();
  }

  std::atomic<std::uint32_t> word_{kFree};
};

}  // namespace vorn
