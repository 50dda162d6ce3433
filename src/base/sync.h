#pragma once

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <utility>

namespace kestrane::base {

inline constexpr const char* kSyncLogTarget = "kestrane_core::sync";
inline constexpr const char* kMutexPoisoned = "Mutex poisoned — recovering with inner value";
inline constexpr const char* kRwLockPoisoned = "RwLock poisoned — recovering with inner value";

void log_poisoned(const char* message, const std::source_location& where);

namespace sync_detail {

// The thread's exception-handling globals as the Itanium C++ ABI lays them
// out: the caught-exception stack, then the count std::uncaught_exceptions()
// returns.
struct EhGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

// The thread's count of exceptions in flight, fetched once when a guard is
// taken: releasing the guard (on the same thread, as a mutex requires) then
// reads it with a load instead of a second call through the runtime.
inline const unsigned int* uncaught_counter() noexcept {
  return &reinterpret_cast<const EhGlobals*>(abi::__cxa_get_globals())->uncaught_exceptions;
}

// Whether a write guard taken at `taken` is being released by unwinding: an
// exception thrown since, not one that was already in flight when it was
// taken (a guard used inside a destructor during unwinding).
struct UnwindProbe {
  const unsigned int* counter = uncaught_counter();
  unsigned int taken = *counter;
  bool unwinding() const noexcept { return *counter > taken; }
};

}  // namespace sync_detail

// A mutex that owns the data it guards. A guard released while an exception
// unwinds through its scope marks the mutex poisoned; the flag stays set.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), probe_(o.probe_),
          was_poisoned_(o.was_poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && probe_.unwinding()) [[unlikely]]
        owner_->poisoned_.store(true, std::memory_order_relaxed);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // True when the mutex was already poisoned as this guard took it.
    bool was_poisoned() const { return was_poisoned_; }

   private:
    friend class Mutex;
    Guard(Mutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), was_poisoned_(owner->poisoned_.load(std::memory_order_relaxed)) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    sync_detail::UnwindProbe probe_;
    bool was_poisoned_ = false;
  };

  Mutex() = default;
  template <class... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks; the guard reports whether the mutex was poisoned.
  Guard lock() { return Guard(this, std::unique_lock(mu_)); }
  std::optional<Guard> try_lock() {
    std::unique_lock l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A reader-writer lock that owns its data. Only a write guard released during
// unwinding poisons it: readers cannot leave the data half-changed.
template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }
    bool was_poisoned() const { return was_poisoned_; }

   private:
    friend class RwLock;
    ReadGuard(const RwLock* owner, std::shared_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), was_poisoned_(owner->poisoned_.load()) {}
    const RwLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
    bool was_poisoned_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), probe_(o.probe_),
          was_poisoned_(o.was_poisoned_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ && probe_.unwinding()) [[unlikely]]
        owner_->poisoned_.store(true, std::memory_order_relaxed);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    bool was_poisoned() const { return was_poisoned_; }

   private:
    friend class RwLock;
    WriteGuard(RwLock* owner, std::unique_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), was_poisoned_(owner->poisoned_.load(std::memory_order_relaxed)) {}
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    sync_detail::UnwindProbe probe_;
    bool was_poisoned_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard read() const { return ReadGuard(this, std::shared_lock(mu_)); }
  WriteGuard write() { return WriteGuard(this, std::unique_lock(mu_)); }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  mutable std::shared_mutex mu_;
  mutable std::atomic<bool> poisoned_{false};
  T value_{};
};

// Take the lock whatever its poison state; a poisoned lock is used as the
// failed holder left it and reported by one warning per acquisition.
template <class T>
typename Mutex<T>::Guard lock_or_recover(Mutex<T>& m, std::source_location where = std::source_location::current()) {
  auto g = m.lock();
  if (g.was_poisoned()) log_poisoned(kMutexPoisoned, where);
  return g;
}

template <class T>
typename RwLock<T>::ReadGuard read_or_recover(const RwLock<T>& l,
                                              std::source_location where = std::source_location::current()) {
  auto g = l.read();
  if (g.was_poisoned()) log_poisoned(kRwLockPoisoned, where);
  return g;
}

template <class T>
typename RwLock<T>::WriteGuard write_or_recover(RwLock<T>& l,
                                                std::source_location where = std::source_location::current()) {
  auto g = l.write();
  if (g.was_poisoned()) log_poisoned(kRwLockPoisoned, where);
  return g;
}

}  // namespace kestrane::base
