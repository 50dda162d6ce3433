#include "ffi/call_sync.h"

#include <fmt/format.h>

#include <utility>

namespace kestrane::ffi {
namespace {

thread_local std::optional<std::string> t_unsynced;

}  // namespace

FfiError storage_unavailable(std::string_view reason) {
  return FfiError::internal(fmt::format(kStorageUnavailable, reason));
}

void note_unsynced_call(std::string_view reason) {
  if (!t_unsynced) t_unsynced.emplace(reason);
}

CallSyncRecord::CallSyncRecord() : outer_(std::exchange(t_unsynced, std::nullopt)) {}

CallSyncRecord::~CallSyncRecord() { t_unsynced = std::move(outer_); }

std::optional<std::string> CallSyncRecord::take() { return std::exchange(t_unsynced, std::nullopt); }

}  // namespace kestrane::ffi
