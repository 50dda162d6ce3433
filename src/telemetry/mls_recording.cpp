/*
 * Builds MLS telemetry records and passes them to the tap's sink. Each public recorder fixes the
 * kind and, except for session ready, the context, and calls record, which adds the time and the
 * scrubbed identifiers. record_telemetry_event then applies the gates in order: the verbosity
 * setting, the throttle, and last the tap's enabled flag and sink. A record stopped by a gate is
 * dropped without a report to the caller.
 */
#include "telemetry/mls_recording.h"

#include <string>

#include "telemetry/wire_event.h"

namespace kestrane::telemetry {
namespace {

using protocol::MlsContext;
using protocol::MlsFailureKind;
using protocol::MlsRecordKind;
using protocol::MlsTelemetryRecord;

// The env pointer must be set, as it is used without a check, while tap and throttle may be null.
// Kinds that pass no failure get Unknown.
void record(const MlsRecording& at, MlsRecordKind kind, MlsContext context, std::optional<std::string_view> peer,
            std::optional<std::string_view> group, MlsFailureKind failure = MlsFailureKind::Unknown) {
  MlsTelemetryRecord r;
  r.kind = kind;
  r.failure_kind = failure;
  r.context = context;
  r.ts_ms = at.env->wall_clock_ms();
  // The tap's scrub pair replaces the core's as soon as a tap is present, even if that tap is not
  // enabled.
  const ScrubPair& scrub = at.scrub();
  if (peer) r.peer = scrub.apply(*peer);
  if (group) r.group = scrub.apply(*group);
  record_telemetry_event(at, r);
}

}  // namespace

bool allow_mls_record(EventThrottle& throttle, const MlsTelemetryRecord& record, std::int64_t now_ms) {
  // Records without a peer share the key part "none" and so share one budget.
  const std::string_view peer = record.peer ? std::string_view(*record.peer) : std::string_view("none");
  std::string key;
  if (record.kind == MlsRecordKind::DecryptionFailed) {
    // The prefix separates the two kinds: ten decryption failures of one peer in a window leave
    // its missing-session budget untouched. Each failure kind of that peer has its own ten as
    // well.
    key = "decryption_failed:";
    key.append(peer).append(":").append(mls_failure_kind_key(record.failure_kind));
  } else if (record.kind == MlsRecordKind::SessionMissing) {
    key = "session_missing:";
    key.append(peer);
  } else {
    return true;
  }
  return throttle.allow(key, now_ms);
}

void record_telemetry_event(const MlsRecording& at, const MlsTelemetryRecord& record) {
  // Stands before the throttle, so records the settings exclude use up no budget.
  if (at.tap && !at.tap->settings().mls_records) return;
  // Without a tap there is no setting to lift the throttle, so it applies whenever one is given.
  if ((!at.tap || !at.tap->settings().mls_events_unthrottled) && at.throttle &&
      !allow_mls_record(*at.throttle, record, at.env->wall_clock_ms()))
    return;
  if (!at.tap || !at.tap->enabled() || !at.tap->sink()) return;
  protocol::dispatch_to_telemetry_sink(*at.tap->sink(), protocol::TelemetryRecord{record});
}

void record_mls_initialized_telemetry(const MlsRecording& at) {
  record(at, MlsRecordKind::Initialized, MlsContext::Initialize, std::nullopt, std::nullopt);
}

void record_mls_encryption_telemetry(const MlsRecording& at, std::string_view peer) {
  record(at, MlsRecordKind::EncryptionUsed, MlsContext::Send, peer, std::nullopt);
}

void record_decryption_failure_telemetry(const MlsRecording& at, std::string_view peer,
                                         std::optional<std::string_view> group, MlsFailureKind kind) {
  record(at, MlsRecordKind::DecryptionFailed, MlsContext::Receive, peer, group, kind);
}

void record_session_missing_telemetry(const MlsRecording& at, std::string_view peer,
                                      std::optional<std::string_view> group, MlsFailureKind kind) {
  record(at, MlsRecordKind::SessionMissing, MlsContext::SessionLookup, peer, group, kind);
}

void record_session_started_telemetry(const MlsRecording& at, std::string_view peer,
                                      std::optional<std::string_view> group) {
  record(at, MlsRecordKind::SessionEstablishing, MlsContext::Welcome, peer, group);
}

void record_session_ready_telemetry(const MlsRecording& at, std::string_view peer,
                                    std::optional<std::string_view> group, MlsContext context) {
  record(at, MlsRecordKind::SessionReady, context, peer, group);
}

}  // namespace kestrane::telemetry
