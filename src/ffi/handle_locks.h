#pragma once

// How the handle's slots are locked. Each slot has a name that its warnings
// and errors carry. The recovering form warns on a poisoned lock and goes on
// with the value as the failed holder left it; the strict form refuses it.

#include <expected>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "ffi/ffi_error.h"

namespace kestrane::ffi {

inline constexpr const char* kHostbindTarget = "kestrane_hostbind";
inline constexpr std::string_view kPoisonText = "poisoned lock: another task failed inside";

void warn_poisoned(const char* message, std::string_view slot);
// "Internal lock poisoned: <slot>: poisoned lock: another task failed inside".
FfiError poisoned_error(std::string_view slot);

template <class T>
typename base::Mutex<T>::Guard lock_recovering(base::Mutex<T>& m, std::string_view slot) {
  auto g = m.lock();
  if (g.was_poisoned()) warn_poisoned(base::kMutexPoisoned, slot);
  return g;
}

template <class T>
typename base::RwLock<T>::ReadGuard read_recovering(const base::RwLock<T>& l, std::string_view slot) {
  auto g = l.read();
  if (g.was_poisoned()) warn_poisoned(base::kRwLockPoisoned, slot);
  return g;
}

template <class T>
typename base::RwLock<T>::WriteGuard write_recovering(base::RwLock<T>& l, std::string_view slot) {
  auto g = l.write();
  if (g.was_poisoned()) warn_poisoned(base::kRwLockPoisoned, slot);
  return g;
}

template <class T>
std::expected<typename base::Mutex<T>::Guard, FfiError> lock_strict(base::Mutex<T>& m, std::string_view slot) {
  auto g = m.lock();
  if (g.was_poisoned()) return std::unexpected(poisoned_error(slot));
  return g;
}

template <class T>
std::expected<typename base::RwLock<T>::WriteGuard, FfiError> write_strict(base::RwLock<T>& l, std::string_view slot) {
  auto g = l.write();
  if (g.was_poisoned()) return std::unexpected(poisoned_error(slot));
  return g;
}

}  // namespace kestrane::ffi
