#pragma once

// What the protocol core hands to telemetry, and the telemetry objects it
// holds. The telemetry subsystem implements the sink, the pipe and the
// identifier scrubbing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol_api/ports/protocol_state_store.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/ports/transport_link.h"
#include "protocol_api/storage/sealed_record.h"

namespace kestrane::protocol {

// Only referred to here; users that look inside an event include its header.
class ProtocolEvent;

// One transport's score in a routing decision; the seven factors (signal,
// hop, throughput, load, energy, delivery, congestion) only with routing detail.
struct RoutingScore {
  TransportType kind{};
  std::optional<std::array<float, 7>> factors;
  float score = 0;  // the display score

  bool operator==(const RoutingScore&) const = default;
};

enum class RoutingDecision : std::uint8_t { ScoreUpdated = 0, Selected = 1, Switched = 2, Escalated = 3 };

// A routing decision of the transport manager, passed on to telemetry as is:
// the decision, the ranked scores (for score updates), the score of the
// transport concerned, the Unix time at the start of the send, the previous
// and the concerned transport, and the reason code: the switch reason (0 to
// 5) for selections and switches, 6 + the escalation reason for a triggered
// escalation and 3 for an applied one.
struct RoutingReport {
  RoutingDecision decision = RoutingDecision::ScoreUpdated;
  std::vector<RoutingScore> scores;
  std::optional<float> score;
  std::int64_t at_ms = 0;
  std::optional<TransportType> previous;
  std::optional<TransportType> chosen;
  std::optional<std::uint8_t> reason_code;
};

struct ProtocolEventRecord {
  std::shared_ptr<const ProtocolEvent> event;
};

struct NetworkSampleRecord {
  DedupStats dedup;
  std::vector<std::pair<TransportType, TransportMetrics>> transports;
  std::int64_t at_ms = 0;
  RetryStats retries;
  std::uint64_t pending_acks = 0;
  std::uint64_t known_peers = 0;
  bool is_relay = false;
  std::uint8_t last_transport = 255;  // 255: none yet
};

struct TransportStatusChangedRecord {
  std::int64_t at_ms = 0;
  TransportType kind{};
  TransportStatus previous{};
  TransportStatus current{};
};

struct RoutingReportRecord {
  std::shared_ptr<const RoutingReport> report;
};

struct PowerStateChangedRecord {
  std::int64_t at_ms = 0;
  std::uint8_t change_mask = 0;  // 1 battery reading, 2 charging, 4 relay role
  std::uint32_t state = 0;       // packed power state
};

// Where an MLS telemetry record arose, and why a session could not be used.
enum class MlsContext : std::uint8_t { Send = 0, Receive = 1, Initialize = 2, SessionLookup = 3, Welcome = 4 };
enum class MlsFailureKind : std::uint8_t {
  SessionNotFound = 0,
  NotInitialized = 1,
  InvalidCiphertext = 2,
  IdentityMismatch = 3,
  CryptoFailure = 4,
  Unknown = 5,
};
enum class MlsRecordKind : std::uint8_t {
  Initialized = 0,
  EncryptionUsed = 1,
  DecryptionFailed = 2,
  SessionMissing = 3,
  SessionEstablishing = 4,
  SessionReady = 5,
};

// What the session code reports to telemetry; peer and group are already
// in their scrubbed form when scrubbing is on.
struct MlsTelemetryRecord {
  MlsRecordKind kind = MlsRecordKind::Initialized;
  MlsFailureKind failure_kind = MlsFailureKind::Unknown;  // decryption_failed and session_missing only
  MlsContext context = MlsContext::Initialize;
  std::int64_t ts_ms = 0;
  std::optional<std::string> group;
  std::optional<std::string> peer;
};

// The records the core builds; tag() gives the telemetry enumeration's tag
// (an MLS record's is its kind).
struct TelemetryRecord {
  std::variant<ProtocolEventRecord, NetworkSampleRecord, TransportStatusChangedRecord, RoutingReportRecord,
               PowerStateChangedRecord, MlsTelemetryRecord>
      value;
  std::uint8_t tag() const;
  // The record's fixed name ("protocol.metrics.snapshot", "mls.session_ready", ...);
  // for an event, its telemetry name.
  std::string_view name() const;
};

class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void record(const TelemetryRecord& record) = 0;
  // True when the sink has taken care of the event itself; false asks for a
  // scrubbed copy through record().
  virtual bool record_event(const ProtocolEvent& event) = 0;
};

// Calls the sink; a sink that throws is logged and only this record is lost.
void dispatch_to_telemetry_sink(TelemetrySink& sink, const TelemetryRecord& record);

// The dispatch state that the shared state refers to while telemetry is on.
struct TelemetryDispatch {
  std::shared_ptr<TelemetrySink> sink;
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
  // Stands an identifier in for telemetry; empty when no per-install secret is held.
  std::function<std::optional<std::string>(std::string_view)> scrub;
};

// The sampling step's view of telemetry: the sink, the on/off switch shared
// with the pipe, and the optional sampling interval.
struct TelemetryRecorder {
  std::shared_ptr<TelemetrySink> sink;
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::chrono::nanoseconds> sampling_interval;
  // False at the lowest MLS verbosity: no MLS record reaches the sink.
  bool mls_records = true;
};

inline constexpr std::uint8_t kUploadCauseConnectivity = 8;

class TelemetryUploader {
 public:
  virtual ~TelemetryUploader() = default;
  virtual bool runs_without_worker() const = 0;
  // One upload pass on the calling thread.
  virtual void flush(std::uint8_t causes) = 0;
  // Adds the cause under the pipe's lock and wakes its worker.
  virtual void request_upload(std::uint8_t cause) = 0;
  // Hands the pipe the protocol-state store for its batch queue.
  virtual void attach_store(std::shared_ptr<ProtocolStateStorageProvider> /*provider*/, const RecordKey& /*key*/) {}
  // The per-install scrub secret the install id derives from; nothing while
  // the core's secret is not the persistent one.
  virtual void set_install_secret(const std::optional<std::array<std::uint8_t, 16>>& /*secret*/) {}
  // Stops the worker, waiting up to `timeout` for it; false when it did not
  // stop in time. Called with no inner lock held.
  virtual bool shutdown(std::chrono::milliseconds /*timeout*/) { return true; }
};

}  // namespace kestrane::protocol
