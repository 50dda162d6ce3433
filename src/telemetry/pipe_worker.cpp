#include "telemetry/pipe_worker.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "base/log.h"
#include "telemetry/flush_pass.h"
#include "telemetry/flush_reason.h"

namespace kestrane::telemetry {
namespace {

constexpr std::uint64_t kClaimRetryNs = 500'000'000;
constexpr std::uint64_t kShutdownPassNs = 3'000'000'000;
// The kernel keeps 15 characters of a thread's name.
constexpr std::size_t kThreadNameMax = 15;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void name_this_thread() {
  const std::string name = std::string(kWorkerThreadName).substr(0, kThreadNameMax);
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

struct Wake {
  std::uint8_t reasons = 0;
  std::uint64_t request_seq = 0;
};

// Waits until a reason is pending, the stop flag is set or the deadline has
// passed; a passed deadline with nothing pending is Timer.
Wake wait_for_work(PipeShared& p, std::uint64_t wait_deadline_ns) {
  std::unique_lock l(p.worker_mu);
  bool timed_out = false;
  while (p.worker.pending == 0 && !p.worker.stop) {
    const std::uint64_t now = p.env->monotonic_ns();
    if (now >= wait_deadline_ns) {
      timed_out = true;
      break;
    }
    // The duration comes from the Env's clock; a wait that runs out counts as
    // the deadline passing, so a clock that does not move cannot hold us here.
    // Only the last slice of a far deadline counts so.
    const std::uint64_t remaining = wait_deadline_ns - now;
    if (p.worker_cv.wait_for(l, wait_slice(remaining)) == std::cv_status::timeout && p.worker.pending == 0 &&
        !p.worker.stop && remaining <= kMaxWaitSliceNs) {
      timed_out = true;
      break;
    }
  }
  Wake w;
  w.reasons = std::exchange(p.worker.pending, 0);
  if (w.reasons == 0 && timed_out) w.reasons = flush_reason::kTimer;
  if (p.worker.stop) w.reasons |= flush_reason::kShutdown;
  w.request_seq = p.worker.request_seq;
  return w;
}

// The worker is a thread the library owns: a panic in a pass (a host
// callback that failed, a broken invariant) fails that pass and is logged,
// and the worker goes on.
template <class F>
void guarded(F&& pass) {
  try {
    pass();
  } catch (const std::exception& e) {
    KLOG_ERROR(kPipeLogTarget, kWorkerPassFailed, {"error", std::string(e.what())});
  } catch (...) {
    KLOG_ERROR(kPipeLogTarget, kWorkerPassFailed, {"error", std::string("unknown exception")});
  }
}

}  // namespace

void run_worker(std::shared_ptr<PipeShared> pipe) {
  PipeShared& p = *pipe;
  name_this_thread();
  std::uint64_t interval_deadline = add_sat(p.env->monotonic_ns(), p.flush_interval_ns());
  for (;;) {
    std::uint64_t wait_deadline = interval_deadline;
    if (p.claim_retry.load()) wait_deadline = std::min(wait_deadline, add_sat(p.env->monotonic_ns(), kClaimRetryNs));
    const Wake wake = wait_for_work(p, wait_deadline);
    if (wake.reasons == flush_reason::kTimer && p.env->monotonic_ns() < interval_deadline) {
      // The claim retry's wake-up: only the store attachment is due.
      guarded([&] { apply_pending_attachment(p); });
      continue;
    }
    const bool last = (wake.reasons & flush_reason::kShutdown) != 0;
    std::optional<std::uint64_t> deadline;
    if (last) deadline = add_sat(p.env->monotonic_ns(), kShutdownPassNs);
    FlushOutcome outcome;
    guarded([&] { outcome = run_flush_pass(p, wake.reasons, deadline); });
    {
      std::lock_guard l(p.worker_mu);
      p.worker.completed_seq = std::max(p.worker.completed_seq, wake.request_seq);
    }
    p.worker_cv.notify_all();
    if (last) break;
    const std::uint64_t now_ns = p.env->monotonic_ns();
    interval_deadline = add_sat(now_ns, p.flush_interval_ns());
    const std::int64_t now_ms = p.env->wall_clock_ms();
    if (outcome.backoff_active && outcome.retry_not_before_ms > now_ms) {
      const auto remaining_ms = static_cast<std::uint64_t>(outcome.retry_not_before_ms - now_ms);
      interval_deadline = std::min(interval_deadline, add_sat(now_ns, ms_to_ns(remaining_ms)));
    }
  }
  guarded([&] { release_queue(p); });
  {
    std::lock_guard l(p.worker_mu);
    p.worker.ended = true;
  }
  p.worker_cv.notify_all();
}

}  // namespace kestrane::telemetry
