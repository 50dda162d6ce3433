/*
 * Builds the pipe around a shared state, passes requests to the worker thread as cause bits, and
 * stops that thread at the end. The worker and the tap's sink hold their own references to the
 * shared state, so it outlives a pipe whose thread had to be detached. Recording state changes
 * under the recording mutex, and a flush is requested only after that mutex is released. The
 * blocking calls wait on worker_cv under worker_mu until a monotonic deadline. Shutdown is final:
 * the flag it sets is never cleared.
 */
#include "telemetry/telemetry_pipe.h"

#include <fmt/format.h>

#include <system_error>

#include "base/log.h"
#include "telemetry/batch_writer.h"
#include "telemetry/flush_reason.h"
#include "telemetry/pipe_sink.h"
#include "telemetry/pipe_worker.h"
#include "telemetry/upload_rules.h"

namespace kestrane::telemetry {
namespace {

constexpr std::string_view kInstallIdLabel = "telemetry:install-id";

}  // namespace

std::optional<std::string> install_id_for(const std::optional<ScrubSecret>& persistent_secret) {
  if (!persistent_secret) return std::nullopt;
  return scrub_identifier(kInstallIdLabel, *persistent_secret);
}

std::expected<std::shared_ptr<TelemetryPipe>, protocol::ProtocolError> TelemetryPipe::start(
    TelemetryConfig config, AppState app_state, std::shared_ptr<base::Env> env,
    std::optional<std::string> install_id, const ScrubSecret& core_secret, UploadService upload) {
  if (auto valid = validate_telemetry_config(config); !valid) return std::unexpected(std::move(valid.error()));
  auto shared = std::make_shared<PipeShared>(std::move(config), std::move(env), app_state, std::move(upload));
  *base::lock_or_recover(shared->upload) = make_upload_state(shared->config.api_key, shared->config.app_id, kSdkVersion,
                                                             os_text(shared->config.os), shared->config.os_major);
  *base::lock_or_recover(shared->install_id) = std::move(install_id);

  const TelemetryConfig& c = shared->config;
  TapSettings settings;
  settings.mls_records = c.mls_verbosity != MlsVerbosity::Off;
  settings.mls_events_unthrottled = c.mls_events_unthrottled;
  settings.scrub_identifiers = c.scrub_identifiers;
  settings.metrics_interval_ms = c.metrics_interval_ms;
  settings.scrub_secret_override = c.scrub_secret_override;
  TelemetryTap tap(settings, std::make_shared<PipeSink>(shared), shared->enabled, core_secret);
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<TelemetryPipe> pipe(new TelemetryPipe(shared, std::move(tap)));
  try {
    *base::lock_or_recover(pipe->worker_) = std::thread(run_worker, shared);
  } catch (const std::system_error& e) {
    // No thread exists to stop, so the destructor's shutdown can return at its first check.
    pipe->shut_down_.store(true);
    return std::unexpected(protocol::ProtocolError::internal(fmt::format("telemetry thread could not start: {}", e.what())));
  }
  return pipe;
}

TelemetryPipe::TelemetryPipe(std::shared_ptr<PipeShared> shared, TelemetryTap tap)
    : shared_(std::move(shared)), tap_(std::move(tap)) {}

TelemetryPipe::~TelemetryPipe() { shutdown(std::chrono::milliseconds(0)); }

void TelemetryPipe::flush(std::uint8_t causes) { shared_->request(causes); }

void TelemetryPipe::request_upload(std::uint8_t cause) { shared_->request(cause); }

void TelemetryPipe::attach_store(std::shared_ptr<protocol::ProtocolStateStorageProvider> provider,
                                 const protocol::RecordKey& record_key) {
  {
    // The claim is stored and its lock released before the request goes out, so a worker woken by
    // the bit finds it in place. A second call made before the claim is taken replaces it.
    auto pending = base::lock_or_recover(shared_->pending_attachment);
    *pending = BatchQueueClaim{std::move(provider), record_key};
  }
  shared_->request(flush_reason::kStoreAttach);
}

void TelemetryPipe::set_install_secret(const std::optional<std::array<std::uint8_t, 16>>& persistent_secret) {
  *base::lock_or_recover(shared_->install_id) = install_id_for(persistent_secret);
}

bool TelemetryPipe::shutdown(std::chrono::milliseconds timeout) {
  // Only the first call goes further; a later or concurrent one returns here without waiting for
  // the thread.
  if (shut_down_.exchange(true)) return true;
  {
    // Changed under the mutex that worker_cv waits with, so the notification cannot slip in
    // between a waiter's check and its sleep.
    std::lock_guard l(shared_->worker_mu);
    shared_->worker.stop = true;
    shared_->worker.pending |= flush_reason::kShutdown;
  }
  shared_->worker_cv.notify_all();
  std::thread worker;
  {
    // Moving the thread out keeps the slot unlocked during the wait and leaves this call as the
    // sole owner, which must join or detach it before the local is destroyed.
    auto slot = base::lock_or_recover(worker_);
    worker = std::move(*slot);
  }
  if (!worker.joinable()) return true;
  bool ended = false;
  {
    // The host's bound on the shutdown itself, on the Env's clock like every
    // other wait (a test moves it; a worker stuck in a pass is left behind).
    base::Env& env = *shared_->env;
    // A negative count cast to unsigned would become an enormous wait, so anything not above zero
    // means no wait.
    const std::uint64_t timeout_ns =
        timeout.count() <= 0 ? 0 : ms_to_ns(static_cast<std::uint64_t>(timeout.count()));
    const std::uint64_t now = env.monotonic_ns();
    // Saturates instead of wrapping: with now at UINT64_MAX - 10 and a timeout of 50 ns the sum
    // would wrap to 39, a deadline long past.
    const std::uint64_t deadline = now > UINT64_MAX - timeout_ns ? UINT64_MAX : now + timeout_ns;
    std::unique_lock l(shared_->worker_mu);
    // The condition variable also serves flush waiters and may wake for no reason, so ended is
    // tested again after each wake.
    while (!shared_->worker.ended && env.wait_until(shared_->worker_cv, l, deadline)) {
    }
    ended = shared_->worker.ended;
  }
  if (ended) {
    worker.join();
    return true;
  }
  // The worker finishes its Shutdown pass alone and releases the queue.
  worker.detach();
  return false;
}

void TelemetryPipe::set_enabled(bool enabled) {
  // Only a change from off to on goes on to restart the period; enabling twice must not cut short
  // the time the next summary covers.
  const bool was = shared_->enabled->exchange(enabled);
  if (was || !enabled) return;
  const std::int64_t now = shared_->env->wall_clock_ms();
  base::lock_or_recover(shared_->recording)->restart_period(now);
}

void TelemetryPipe::request_flush() { shared_->request(flush_reason::kFlushRequest); }

bool TelemetryPipe::flush_blocking(std::uint64_t timeout_ms) {
  if (shut_down_.load()) return false;
  // The returned number stands for this request. With a target of 7 the loop below waits while
  // completed_seq is 6, and 7 or any later number satisfies it.
  const std::uint64_t target = shared_->request_flush_sequence();
  base::Env& env = *shared_->env;
  const std::uint64_t now0 = env.monotonic_ns();
  const std::uint64_t timeout_ns = ms_to_ns(timeout_ms);
  const std::uint64_t deadline = now0 > UINT64_MAX - timeout_ns ? UINT64_MAX : now0 + timeout_ns;
  std::unique_lock l(shared_->worker_mu);
  while (shared_->worker.completed_seq < target) {
    const std::uint64_t now = env.monotonic_ns();
    // A timeout of 0 puts the deadline at now0, so the loop leaves here without sleeping.
    if (now >= deadline) break;
    if (!env.wait_until(shared_->worker_cv, l, deadline)) break;
  }
  // Compared again after the loop, still under the lock, so a pass that completes just as the time
  // runs out counts as done.
  return shared_->worker.completed_seq >= target;
}

void TelemetryPipe::notify_app_state(AppState state) {
  PipeShared& p = *shared_;
  // While disabled only the background flag follows the host: no session is closed or begun and no
  // flush is requested.
  if (!p.enabled->load()) {
    if (state == AppState::Inactive) return;
    base::lock_or_recover(p.recording)->set_background(state == AppState::Background);
    return;
  }
  const std::int64_t now = p.env->wall_clock_ms();
  std::uint8_t reasons = 0;
  {
    auto r = base::lock_or_recover(p.recording);
    // Testing the stored flag makes repeated notices harmless: a second Background neither closes
    // the session again nor asks for a flush. Inactive matches neither branch.
    if (state == AppState::Background && !r->background()) {
      r->set_background(true);
      reasons = flush_reason::kWentBackground;
      if (r->close_session(now)) reasons |= flush_reason::kRecorderRequest;
    } else if (state == AppState::Foreground && r->background()) {
      r->set_background(false);
      p.begin_session(*r, now);
    }
  }
  if (reasons != 0) p.request(reasons);
}

// The order matters: close the session, flush, then begin the next. The recording lock is a
// temporary that ends with the close statement, so it is not held during the flush. If the flush
// times out, the new session begins all the same.
void TelemetryPipe::end_session() {
  PipeShared& p = *shared_;
  if (!p.enabled->load()) return;
  const std::int64_t closed_at = p.env->wall_clock_ms();
  (void)base::lock_or_recover(p.recording)->close_session(closed_at);
  // The session's events are cut and offered for upload before the next one starts.
  (void)flush_blocking(static_cast<std::uint64_t>(kShutdownWait.count()));
  // Read again because the flush may have taken up to kShutdownWait, and the new session must not
  // start in the past.
  const std::int64_t now = p.env->wall_clock_ms();
  auto r = base::lock_or_recover(p.recording);
  p.begin_session(*r, now);
}

// The recorder's values are read under one lock and agree with each other; the counters after them
// are loaded one by one and may belong to a slightly later moment.
TelemetryStats TelemetryPipe::stats() const {
  PipeShared& p = *shared_;
  TelemetryStats s;
  std::uint64_t recording_dropped = 0;
  {
    auto r = base::lock_or_recover(p.recording);
    s.buffered_events = r->buffered();
    recording_dropped = r->dropped();
    s.session_id = r->session_id().to_string();
  }
  s.sent_events = p.sent_events.load();
  s.accepted_events = p.accepted_events.load();
  s.dropped_events = recording_dropped + p.queue_dropped_events.load() + p.dropped_events.load();
  s.last_error = *base::lock_or_recover(p.stats_error);
  // A negative value means no success time to report, and the optional stays empty.
  if (const std::int64_t t = p.last_success_ms.load(); t >= 0) s.last_success_ms = t;
  return s;
}

}  // namespace kestrane::telemetry
