#pragma once

// One flush pass of a telemetry pipe: cut what the recording side buffered
// into batches, queue them, and upload the oldest queued batches.

#include <cstdint>
#include <optional>

#include "telemetry/pipe_shared.h"

namespace kestrane::telemetry {

struct FlushOutcome {
  bool backoff_active = false;
  std::int64_t retry_not_before_ms = 0;  // Unix ms
};

// `deadline_ns` is a monotonic instant after which no further batch is sent.
FlushOutcome run_flush_pass(PipeShared& pipe, std::uint8_t reasons, std::optional<std::uint64_t> deadline_ns);

// Claims the pending store attachment for the pipe's queue, if there is one.
void apply_pending_attachment(PipeShared& pipe);

// When the worker ends: the queue's index is persisted and its claim given up.
void release_queue(PipeShared& pipe);

}  // namespace kestrane::telemetry
