#pragma once

// The state of one telemetry pipe, shared by the handle's pipe object, its
// worker thread and its telemetry sink. Each part sits behind the lock that
// guards it; every lock is taken over when found poisoned.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/sync.h"
#include "base/uuid.h"
#include "protocol_api/ports/protocol_state_store.h"
#include "protocol_api/storage/sealed_record.h"
#include "telemetry/batch_claim.h"
#include "telemetry/batch_queue.h"
#include "telemetry/log_target.h"
#include "telemetry/session_pairer.h"
#include "telemetry/telemetry_config.h"
#include "telemetry/upload_state.h"
#include "telemetry/upload_transport.h"

namespace kestrane::telemetry {

inline constexpr const char* kWorkerThreadName = "kestrane-telemetry";

// Where and how a pipe uploads: the poster and the ingest URL.
struct UploadService {
  std::shared_ptr<HttpUploadTransport> transport;
  std::string url;
};

// The worker's orders: guarded by worker_mu, signalled on worker_cv.
struct WorkerControl {
  std::uint64_t request_seq = 0;
  std::uint64_t completed_seq = 0;
  std::uint8_t pending = 0;
  bool stop = false;
  bool ended = false;  // the worker left its loop and released the queue
};

struct PipeShared {
  PipeShared(TelemetryConfig config, std::shared_ptr<base::Env> env, AppState app_state, UploadService upload);

  // Settings, fixed at enabling.
  const TelemetryConfig config;
  // Services.
  const std::shared_ptr<base::Env> env;
  const UploadService upload_service;

  // Shared with the core's telemetry hookup.
  const std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);

  // The recording buffer, the current session and the background flag.
  base::Mutex<SessionPairer> recording;
  base::Mutex<BatchQueue> queue;
  base::Mutex<UploadState> upload;
  base::Mutex<std::optional<BatchQueueClaim>> pending_attachment;
  base::Mutex<std::optional<std::string>> install_id;

  std::mutex worker_mu;
  std::condition_variable worker_cv;
  WorkerControl worker;

  std::atomic<std::uint64_t> sent_events{0};
  std::atomic<std::uint64_t> accepted_events{0};
  std::atomic<std::uint64_t> dropped_events{0};        // by flush passes
  std::atomic<std::uint64_t> queue_dropped_events{0};  // copy of the queue's count
  std::atomic<std::int64_t> last_success_ms{-1};
  base::Mutex<std::optional<std::string>> stats_error;

  std::atomic<std::uint32_t> power{0};  // written by the recording side, read by the battery rule
  std::atomic<bool> claim_retry{false};
  std::atomic<bool> switched_off{false};

  // Adds the reasons and wakes the worker.
  void request(std::uint8_t reasons);
  // Adds FlushRequest, raises the request sequence and wakes the worker;
  // returns the new sequence.
  std::uint64_t request_flush_sequence();
  // The flush interval in nanoseconds, saturating.
  std::uint64_t flush_interval_ns() const;
  // A new session starts at `now_ms` with a fresh random id; what the old
  // one counted since its last summary is summarised first.
  void begin_session(SessionPairer& pairer, std::int64_t now_ms);
};

// Milliseconds as nanoseconds, saturating.
std::uint64_t ms_to_ns(std::uint64_t ms);

// The longest single wait on worker_cv. A wait for longer is taken in slices,
// so a far deadline never becomes a duration the clock cannot hold.
inline constexpr std::uint64_t kMaxWaitSliceNs = 3'600'000'000'000;
inline std::chrono::nanoseconds wait_slice(std::uint64_t remaining_ns) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(remaining_ns, kMaxWaitSliceNs)));
}

}  // namespace kestrane::telemetry
