#pragma once

// The pipe's two sink operations: what they keep of records and protocol
// events, and how they feed the session pairer. The pipe implements
// protocol::TelemetrySink by calling these with its own parts.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/env.h"
#include "base/sync.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/ports/telemetry.h"
#include "telemetry/session_pairer.h"

namespace kestrane::telemetry {

using RecordingMutex = base::Mutex<SessionPairer>;

// The power word the upload's battery rule reads: 0x10000 + charging × 256 +
// the battery level, or + 0x8000 when no level is known.
inline constexpr std::uint32_t kPowerReported = 0x10000;
inline constexpr std::uint32_t kPowerLevelUnknown = 0x8000;

// The pipe's parts the two operations use; all outlive the call.
struct PipeRecording {
  const std::atomic<bool>& enabled;
  RecordingMutex& recording;
  std::atomic<std::uint32_t>& power_word;
  const base::Env& clock;  // the pipe's TelemetryClock (wall clock)
};

// TelemetrySink::record of the pipe. True asks the worker for a flush
// (RecorderRequest); the caller does it, the recording mutex already free.
bool pipe_record(const PipeRecording& pipe, const protocol::TelemetryRecord& record);

// The body of the pipe's TelemetrySink::record_event: keeps what telemetry
// needs of ten kinds of event and ignores the rest. The sink then answers
// true (the event is taken care of; no scrubbed copy is wanted). The answer
// here is the flush request, as for pipe_record.
bool pipe_on_protocol_event(const PipeRecording& pipe, const protocol::ProtocolEvent& event);

// The conversions, apart for tests.
std::optional<PairerInput> pairer_input_from_event(const protocol::ProtocolEvent& event, std::int64_t now_ms);
PairerInput pairer_input_from_record(const protocol::TelemetryRecord& record, bool routing_scores);
// "ble"/"BLE", "wifiDirect"/"WiFiDirect"/"wifi_direct", "internet"/"Internet",
// "reticulum"/"Reticulum", "nostr"/"Nostr"; anything else is none.
WireTransport parse_event_transport(std::string_view text);
std::uint32_t power_word_of(const protocol::PowerStateChangedRecord& record);

}  // namespace kestrane::telemetry
