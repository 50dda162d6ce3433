#pragma once

// A call whose own writes could not be synced says so. The sync at the end of
// each hold of the handle's inner lock notes its failure for the exported
// call running on this thread, and that call's result becomes the error, even
// where the call itself had succeeded: what it stored is not known to be on
// disk (it may yet reach it, once a later sync succeeds).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/ffi_error.h"

namespace kestrane::ffi {

inline constexpr const char* kStorageUnavailable = "Storage unavailable: {}";

// "Storage unavailable: <reason>".
FfiError storage_unavailable(std::string_view reason);

// By the sync that ends an inner-lock hold, when what the hold stored failed.
void note_unsynced_call(std::string_view reason);

// Around one exported call: the thread's record is this call's alone (a host
// callback calling back in gets its own), and is put back at its end.
class CallSyncRecord {
 public:
  CallSyncRecord();
  ~CallSyncRecord();
  CallSyncRecord(const CallSyncRecord&) = delete;
  CallSyncRecord& operator=(const CallSyncRecord&) = delete;
  // The first failure noted during the call, if any.
  std::optional<std::string> take();

 private:
  std::optional<std::string> outer_;
};

// Runs an exported method and turns its success into the error of a failed
// sync the call noted.
template <class F>
auto settled_call(F&& call) -> decltype(call()) {
  CallSyncRecord record;
  auto result = call();
  if (result) {
    if (auto reason = record.take()) return decltype(result)(std::unexpect, storage_unavailable(*reason));
  }
  return result;
}

}  // namespace kestrane::ffi
