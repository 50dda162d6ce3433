#pragma once

#include <memory>

#include "telemetry/pipe_shared.h"

namespace kestrane::telemetry {

// Logged at error level when a pass of the worker panicked; field `error`.
inline constexpr const char* kWorkerPassFailed = "telemetry worker pass failed";

// The body of the worker thread: waits for its interval or a request, runs
// a flush pass, reports the pass to blocking waiters, and after its Shutdown
// pass releases the queue and ends.
void run_worker(std::shared_ptr<PipeShared> pipe);

}  // namespace kestrane::telemetry
