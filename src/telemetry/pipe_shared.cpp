/*
 * Builds the state that one pipe's threads share and carries orders to its worker. Callers add
 * reason bits under worker_mu and signal worker_cv; the worker swaps the bits out and later
 * publishes the highest request sequence it has served.
 */
#include "telemetry/pipe_shared.h"

#include "telemetry/flush_reason.h"

#include <limits>

namespace kestrane::telemetry {

PipeShared::PipeShared(TelemetryConfig c, std::shared_ptr<base::Env> e, AppState app_state, UploadService upload)
    : config(std::move(c)),
      env(std::move(e)),
      upload_service(std::move(upload)),
      recording(std::in_place,
                PairerSettings{config.max_buffered_records, config.max_batch_bytes, config.routing_decisions},
                env->wall_clock_ms(), base::Uuid::new_v4(*env), app_state == AppState::Background),
      queue(std::in_place, std::optional<std::string>(config.app_id), env) {}

void PipeShared::request(std::uint8_t reasons) {
  {
    std::lock_guard l(worker_mu);
    worker.pending |= reasons;
  }
  worker_cv.notify_all();
}

std::uint64_t PipeShared::request_flush_sequence() {
  std::uint64_t seq = 0;
  {
    std::lock_guard l(worker_mu);
    worker.pending |= flush_reason::kFlushRequest;
    // Bit and number change under one lock, so the wake that takes this request also carries its
    // number.
    seq = ++worker.request_seq;
  }
  worker_cv.notify_all();
  return seq;
}

std::uint64_t PipeShared::flush_interval_ns() const { return ms_to_ns(config.flush_interval_ms); }

void PipeShared::begin_session(SessionPairer& pairer, std::int64_t now_ms) {
  pairer.begin_session(now_ms, base::Uuid::new_v4(*env));
}

std::uint64_t ms_to_ns(std::uint64_t ms) {
  // The largest input that still fits is 18'446'744'073'709 ms; one more gives the maximum instead
  // of wrapping to a short wait.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 1'000'000;
  return ms > kMax ? std::numeric_limits<std::uint64_t>::max() : ms * 1'000'000;
}

}  // namespace kestrane::telemetry
