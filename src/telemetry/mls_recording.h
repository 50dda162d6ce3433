#pragma once

// MLS telemetry records: the recorders the session code calls, and the gates
// a record passes before it reaches the tap's sink (verbosity, the per-key
// throttle, the enabled flag).

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/env.h"
#include "protocol_api/ports/telemetry.h"
#include "telemetry/event_throttle.h"
#include "telemetry/scrub.h"
#include "telemetry/telemetry_tap.h"

namespace kestrane::telemetry {

// What the recorders use of the protocol core.
struct MlsRecording {
  const TelemetryTap* tap = nullptr;  // none while no pipe is enabled
  ScrubPair core_scrub;               // in force while no tap is present
  EventThrottle* throttle = nullptr;
  base::Env* env = nullptr;

  const ScrubPair& scrub() const { return tap ? tap->scrub() : core_scrub; }
};

// The throttle's verdict: decryption failures count per peer and failure
// kind, missing sessions per peer; every other kind passes uncounted.
bool allow_mls_record(EventThrottle& throttle, const protocol::MlsTelemetryRecord& record, std::int64_t now_ms);

// Applies the gates and hands the record to the tap's sink under the panic
// guard. The throttle counts even while no pipe takes the record.
void record_telemetry_event(const MlsRecording& at, const protocol::MlsTelemetryRecord& record);

// The recorders: each stamps the current time, scrubs the identifiers it is
// given when scrubbing is in force, and records.
void record_mls_initialized_telemetry(const MlsRecording& at);
void record_mls_encryption_telemetry(const MlsRecording& at, std::string_view peer);
void record_decryption_failure_telemetry(const MlsRecording& at, std::string_view peer,
                                         std::optional<std::string_view> group, protocol::MlsFailureKind kind);
void record_session_missing_telemetry(const MlsRecording& at, std::string_view peer,
                                      std::optional<std::string_view> group, protocol::MlsFailureKind kind);
void record_session_started_telemetry(const MlsRecording& at, std::string_view peer,
                                      std::optional<std::string_view> group);
void record_session_ready_telemetry(const MlsRecording& at, std::string_view peer,
                                    std::optional<std::string_view> group, protocol::MlsContext context);

}  // namespace kestrane::telemetry
