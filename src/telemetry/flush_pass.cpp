#include "telemetry/flush_pass.h"

#include "telemetry/flush_reason.h"

namespace kestrane::telemetry {

void apply_pending_attachment(PipeShared& pipe) {
  auto pending = base::lock_or_recover(pipe.pending_attachment);
  pending->reset();
}

void release_queue(PipeShared&) {}

FlushOutcome run_flush_pass(PipeShared& pipe, std::uint8_t, std::optional<std::uint64_t>) {
  apply_pending_attachment(pipe);
  FlushOutcome outcome;
  {
    auto upload = base::lock_or_recover(pipe.upload);
    outcome.backoff_active = upload->backoff_active;
    outcome.retry_not_before_ms = upload->retry_not_before_ms;
    auto stats = base::lock_or_recover(pipe.stats_error);
    *stats = upload->last_error;
  }
  return outcome;
}

}  // namespace kestrane::telemetry
