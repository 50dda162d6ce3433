#pragma once

#include <memory>
#include <utility>

#include "base/sync.h"
#include "engine/common/fault.h"

namespace vorn {

inline constexpr const char* kPoisonedMutex = "poisoned mutex";
inline constexpr const char* kPoisonedRwLock = "poisoned rwlock";

// The engine's locks. A poisoned lock means an earlier holder failed half-way
// through changing engine state; nothing can be trusted after that, so taking
// it is a fault rather than a recovery.
template <class T>
class VornMutex {
 public:
  using Guard = typename kestrane::base::Mutex<T>::Guard;

  VornMutex() = default;
  explicit VornMutex(T value) : inner_(std::move(value)) {}

  Guard lock() {
    Guard g = inner_.lock();
    if (g.was_poisoned()) fault(kPoisonedMutex);
    return g;
  }
  bool is_poisoned() const { return inner_.is_poisoned(); }
  // Whether some holder has it now; takes and lets go of it when free.
  bool is_locked() { return !inner_.try_lock().has_value(); }

 private:
  kestrane::base::Mutex<T> inner_;
};

template <class T>
class VornRwLock {
 public:
  using ReadGuard = typename kestrane::base::RwLock<T>::ReadGuard;
  using WriteGuard = typename kestrane::base::RwLock<T>::WriteGuard;

  VornRwLock() = default;
  explicit VornRwLock(T value) : inner_(std::move(value)) {}

  ReadGuard read() const {
    ReadGuard g = inner_.read();
    if (g.was_poisoned()) fault(kPoisonedRwLock);
    return g;
  }
  WriteGuard write() {
    WriteGuard g = inner_.write();
    if (g.was_poisoned()) fault(kPoisonedRwLock);
    return g;
  }
  bool is_poisoned() const { return inner_.is_poisoned(); }

 private:
  kestrane::base::RwLock<T> inner_;
};

}  // namespace vorn
