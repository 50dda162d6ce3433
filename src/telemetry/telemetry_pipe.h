#pragma once

// The telemetry pipe: the object that exists while telemetry is enabled on a
// protocol handle. It owns the shared pipe state and the worker thread
// "kestrane-telemetry", which runs flush passes on its interval and on request.
// Every exported telemetry method only sets request bits and wakes the
// worker, except the blocking flush, which waits up to its timeout.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/sync.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/telemetry.h"
#include "telemetry/pipe_shared.h"
#include "telemetry/scrub.h"
#include "telemetry/telemetry_config.h"
#include "telemetry/telemetry_tap.h"

namespace kestrane::telemetry {

inline constexpr std::chrono::milliseconds kShutdownWait{3'000};

struct TelemetryStats {
  std::uint64_t buffered_events = 0;
  std::uint64_t sent_events = 0;
  std::uint64_t accepted_events = 0;
  std::uint64_t dropped_events = 0;
  std::string session_id;  // hyphenated lower-case UUID
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_success_ms;
};

// The install id: the scrubbed form of "telemetry:install-id" under the
// per-install secret, or nothing while the secret is not the persistent one.
std::optional<std::string> install_id_for(const std::optional<ScrubSecret>& persistent_secret);

class TelemetryPipe final : public protocol::TelemetryUploader {
 public:
  // Builds the pipe with its tap and starts its worker. The configuration is
  // validated again; a worker that cannot start is "telemetry thread could
  // not start: <reason>". `core_secret` is the core's scrub secret now.
  static std::expected<std::shared_ptr<TelemetryPipe>, protocol::ProtocolError> start(
      TelemetryConfig config, AppState app_state, std::shared_ptr<base::Env> env,
      std::optional<std::string> install_id, const ScrubSecret& core_secret, UploadService upload);

  // The last reference shuts the pipe down without waiting for the worker.
  ~TelemetryPipe() override;
  TelemetryPipe(const TelemetryPipe&) = delete;
  TelemetryPipe& operator=(const TelemetryPipe&) = delete;

  // The core's view.
  bool runs_without_worker() const override { return false; }
  void flush(std::uint8_t causes) override;
  void request_upload(std::uint8_t cause) override;
  void attach_store(std::shared_ptr<protocol::ProtocolStateStorageProvider> provider,
                    const protocol::RecordKey& record_key) override;
  void set_install_secret(const std::optional<std::array<std::uint8_t, 16>>& persistent_secret) override;

  // The hookup the core installs.
  const TelemetryTap& tap() const { return tap_; }

  // Stops the worker: true when it had ended or was already stopped, false
  // when it was left running at the timeout (it then finishes on its own).
  bool shutdown(std::chrono::milliseconds timeout) override;
  void set_enabled(bool enabled);
  // Asks for a pass and does not wait.
  void request_flush();
  // Asks for a pass and waits up to the timeout for it; false when the pipe
  // is shut down or the pass had not finished in time.
  bool flush_blocking(std::uint64_t timeout_ms);
  void notify_app_state(AppState state);
  void end_session();
  TelemetryStats stats() const;

  const TelemetryConfig& config() const { return shared_->config; }
  const std::shared_ptr<PipeShared>& shared() const { return shared_; }

 private:
  TelemetryPipe(std::shared_ptr<PipeShared> shared, TelemetryTap tap);

  std::shared_ptr<PipeShared> shared_;
  const TelemetryTap tap_;
  base::Mutex<std::thread> worker_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace kestrane::telemetry
