#pragma once

// A call whose own writes could not be synced says so. The sync at the end of
// each hold of the handle's inner lock notes its failure for the exported
// call running on this thread, and that call's result becomes the error, even
// where the call itself had succeeded: what it stored is not known to be on
// disk (it may yet reach it, once a later sync succeeds).

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/ffi_error.h"

namespace kestrane::ffi {

inline constexpr const char* kStorageUnavailable = "Storage unavailable: {}";

// "Storage unavailable: <reason>".
FfiError storage_unavailable(std::string_view reason);

// By the sync that ends an inner-lock hold, when what the hold stored failed:
// kept on this thread for the exported calls running on it.
void note_unsynced_call(std::string_view reason);

namespace call_sync {
// Every failure noted, on any thread. Every exported call reads it as it
// begins and ends, and only a call that finds it moved looks at what its
// own thread noted: a call whose syncs succeed touches no thread-local state.
extern std::atomic<std::uint64_t> g_notes;
// The first failure this thread noted after the count stood at `since`;
// the later ones are taken with it.
std::optional<std::string> claim_notes(std::uint64_t since);
}  // namespace call_sync

// Around one exported call: the failures its thread notes while it runs are
// this call's (a host callback calling back in claims its own at its end,
// and those noted before it began stay the outer call's).
class CallSyncRecord {
 public:
  CallSyncRecord() : since_(call_sync::g_notes.load(std::memory_order_relaxed)) {}
  // Whatever the call did not take goes with it.
  ~CallSyncRecord() {
    if (noted()) [[unlikely]]
      (void)call_sync::claim_notes(since_);
  }
  CallSyncRecord(const CallSyncRecord&) = delete;
  CallSyncRecord& operator=(const CallSyncRecord&) = delete;
  // The first failure noted during the call, if any.
  std::optional<std::string> take() {
    if (!noted()) [[likely]]
      return std::nullopt;
    return call_sync::claim_notes(since_);
  }

 private:
  // A thread sees its own notes in the count, whatever the ordering.
  bool noted() const { return call_sync::g_notes.load(std::memory_order_relaxed) != since_; }

  std::uint64_t since_;
};

// Runs an exported method and turns its success into the error of a failed
// sync the call noted.
template <class F>
auto settled_call(F&& call) -> decltype(call()) {
  CallSyncRecord record;
  auto result = call();
  if (result) {
    if (auto reason = record.take()) [[unlikely]]
      return decltype(result)(std::unexpect, storage_unavailable(*reason));
  }
  return result;
}

}  // namespace kestrane::ffi
