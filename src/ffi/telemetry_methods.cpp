// The handle's telemetry methods: switching the pipe on and off, and the
// pipe's own operations, which never wait for the inner lock.

#include <chrono>
#include <utility>

#include "ffi/config_mapping.h"
#include "ffi/handle_locks.h"
#include "ffi/host_log.h"
#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "telemetry/telemetry_pipe.h"
#include "telemetry/upload_rules.h"

namespace kestrane::ffi {
namespace {

constexpr std::string_view kTelemetryLifecycleSlot = "telemetry_lifecycle";
constexpr std::string_view kTelemetryPipeSlot = "telemetry_pipe";

// The body of enabling inside the core, under the inner lock: a new pipe
// with its worker, its hookup installed in the core, then the store handed on.
std::expected<std::shared_ptr<telemetry::TelemetryPipe>, protocol::ProtocolError> enable_telemetry_hookup(
    const protocol::CoreOwners& owners, telemetry::TelemetryConfig config, telemetry::AppState app_state,
    std::shared_ptr<base::Env> env) {
  // The pipe validates the configuration again before it starts.
  // The adapter has already detached and stopped any earlier pipe; one found
  // here is let go without waiting, as the inner lock is held.
  owners.telemetry.detach();
  const bool routing_decisions = config.routing_decisions;
  auto pipe = telemetry::TelemetryPipe::start(std::move(config), app_state, std::move(env),
                                              telemetry::install_id_for(owners.installation.persistent_scrub_secret()),
                                              owners.installation.scrub_secret(),
                                              telemetry::UploadService{telemetry::make_curl_upload_transport(),
                                                                       telemetry::default_ingest_url()});
  if (!pipe) return std::unexpected(std::move(pipe.error()));
  if (auto attached = owners.telemetry.attach(*pipe, (*pipe)->tap().recorder(), (*pipe)->tap().dispatch(),
                                             routing_decisions);
      !attached) {
    (*pipe)->shutdown(std::chrono::milliseconds(0));
    return std::unexpected(std::move(attached.error()));
  }
  owners.telemetry.attach_store();
  return pipe;
}

TelemetryStats lower_stats(const telemetry::TelemetryStats& s) {
  return TelemetryStats{s.buffered_events, s.sent_events,  s.accepted_events, s.dropped_events,
                        s.session_id,      s.last_error, s.last_success_ms};
}

}  // namespace

std::expected<void, FfiError> Kestrane::enable_telemetry(FfiTelemetryConfig config, AppState app_state) {
  telemetry::TelemetryConfig merged = to_telemetry_config(config);
  if (auto valid = telemetry::validate_telemetry_config(merged); !valid)
    return std::unexpected(from_protocol_error(std::move(valid.error())));
  auto lifecycle = lock_recovering(telemetry_lifecycle_, kTelemetryLifecycleSlot);
  install_host_log_bridge();
  std::shared_ptr<protocol::TelemetryUploader> old;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    old = (*inner)->owners().telemetry.detach();
  }
  // The old worker is waited for with the inner lock free.
  if (old) old->shutdown(telemetry::kShutdownWait);
  old.reset();
  write_recovering(telemetry_pipe_, kTelemetryPipeSlot)->reset();

  const bool debug_logging = merged.debug_logging;
  std::shared_ptr<telemetry::TelemetryPipe> pipe;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    auto started = enable_telemetry_hookup((*inner)->owners(), std::move(merged), to_telemetry(app_state), env_);
    if (!started) return std::unexpected(from_protocol_error(std::move(started.error())));
    pipe = std::move(*started);
  }
  set_host_log_debug(debug_logging);
  *write_recovering(telemetry_pipe_, kTelemetryPipeSlot) = std::move(pipe);
  return {};
}

std::expected<void, FfiError> Kestrane::disable_telemetry() {
  auto lifecycle = lock_recovering(telemetry_lifecycle_, kTelemetryLifecycleSlot);
  std::shared_ptr<protocol::TelemetryUploader> detached;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    detached = (*inner)->owners().telemetry.detach();
  }
  write_recovering(telemetry_pipe_, kTelemetryPipeSlot)->reset();
  set_host_log_debug(false);
  // The worker is waited for, up to 3 seconds, with the inner lock free.
  if (detached) detached->shutdown(telemetry::kShutdownWait);
  return {};
}

std::shared_ptr<telemetry::TelemetryPipe> Kestrane::current_telemetry_pipe() const {
  return *read_recovering(telemetry_pipe_, kTelemetryPipeSlot);
}

void Kestrane::end_telemetry_session() {
  if (auto pipe = current_telemetry_pipe()) pipe->end_session();
}

void Kestrane::flush_telemetry() {
  if (auto pipe = current_telemetry_pipe()) pipe->request_flush();
}

bool Kestrane::flush_telemetry_blocking(std::uint64_t timeout_ms) {
  auto pipe = current_telemetry_pipe();
  return pipe && pipe->flush_blocking(timeout_ms);
}

void Kestrane::set_telemetry_enabled(bool enabled) {
  if (auto pipe = current_telemetry_pipe()) pipe->set_enabled(enabled);
}

void Kestrane::notify_app_state(AppState state) {
  if (auto pipe = current_telemetry_pipe()) pipe->notify_app_state(to_telemetry(state));
}

std::optional<TelemetryStats> Kestrane::telemetry_stats() {
  auto pipe = current_telemetry_pipe();
  if (!pipe) return std::nullopt;
  return lower_stats(pipe->stats());
}

std::optional<std::string> Kestrane::telemetry_install_id() {
  auto inner = lock_inner_recovering();
  return telemetry::install_id_for(inner->owners().installation.persistent_scrub_secret());
}

}  // namespace kestrane::ffi
