/*
 * Logs and builds errors for poisoned locks, both carrying the slot's name so a reader can tell
 * which lock failed.
 */
#include "ffi/handle_locks.h"

#include "base/log.h"

namespace kestrane::ffi {

void warn_poisoned(const char* message, std::string_view slot) {
  KLOG_WARN(kHostbindTarget, message, {"lock", std::string(slot)});
}

FfiError poisoned_error(std::string_view slot) {
  std::string text(slot);
  text.append(": ");
  text.append(kPoisonText);
  return FfiError::lock_poisoned(std::move(text));
}

}  // namespace kestrane::ffi
