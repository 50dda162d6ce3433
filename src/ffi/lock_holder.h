#pragma once

// Who holds the handle's inner lock: the thread, the call site that took it
// and when, for protocol_lock_diagnostics to report without waiting.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

namespace kestrane::ffi {

struct LockHolder {
  std::shared_ptr<const std::string> thread;
  std::source_location site;
  std::uint64_t acquired_at_ns = 0;  // monotonic
};

// The calling thread's label: its own name when it was given one, else
// "unnamed-ThreadId(n)" with a number unique in the process. Computed once
// per thread.
const std::shared_ptr<const std::string>& current_thread_label();

}  // namespace kestrane::ffi
